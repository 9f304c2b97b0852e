/* SPDX-License-Identifier: MIT */
/* Prints the path of the first token the library finds, or "none". */
#include <stdio.h>

#include <tokendev/tokendev.h>

int main(void) {
    char path[TOKENDEV_PATH_SIZE];
    if (LocateDevice(0, path) != StatusOk) {
        puts("none");
        return 0;
    }
    puts(path);
    return 0;
}
