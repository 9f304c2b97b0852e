/* SPDX-License-Identifier: MIT */
/* One public operation of the library on one path and nothing else, for a count of the system
 * calls it makes (the guest suite runs it under strace):
 *   one_operation version PATH
 *   one_operation set-write-password PATH   (the factory password set again)
 * The exit code is the operation's status, negated (0 for StatusOk). */
#include <stdio.h>
#include <string.h>

#include "tokendev/tokendev.h"

int main(int argc, char** argv) {
    static const char kFactory[] = "5B3E9C21";
    if (argc != 3) {
        fprintf(stderr, "usage: one_operation version|set-write-password PATH\n");
        return 2;
    }
    StatusCode status;
    if (strcmp(argv[1], "version") == 0) {
        int32_t version = 0;
        status = QueryVersion(&version, argv[2]);
    } else if (strcmp(argv[1], "set-write-password") == 0) {
        status = SetWritePassword(kFactory, kFactory, kFactory, kFactory, argv[2]);
    } else {
        fprintf(stderr, "one_operation: unknown operation %s\n", argv[1]);
        return 2;
    }
    return -status;
}
