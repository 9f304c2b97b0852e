/* SPDX-License-Identifier: MIT */
/* A program a Windows user might write: C only, built with nothing but the headers and an import
 * library of the Windows archive, run with the archive's tokendev.dll beside it. Prints the
 * library's version and what the search for a first token gave. */
#include <stdio.h>
#include <string.h>

#include <tokendev/tokendev.h>

int main(void) {
    char path[TOKENDEV_PATH_SIZE] = "unchanged";
    const StatusCode found = LocateDevice(0, path);
    printf("library %s\n", LibraryVersion());
    printf("first token: %d (%s) \"%s\"\n", (int)found, DescribeStatus(found), path);
    /* Without a token the search must say so and leave an empty path. */
    return found == StatusNoDevice && strcmp(path, "") == 0 ? 0 : 1;
}
