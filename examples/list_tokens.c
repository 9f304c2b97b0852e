// SPDX-License-Identifier: MIT
/*
 * list-tokens: prints every attached 3689:8762 token with its version, identity and aux byte,
 * using the public C API of libtokendev. Exit code 0 when at least one token is attached, 1 when
 * none is attached.
 *
 * Try it without hardware on token-emulator (sudo token-emulator /var/tmp/token.state), or, with
 * a development build of the library (TOKENDEV_VIRTUAL_TOKENS=ON), on a virtual token:
 *   tokenctl virtual create /tmp/token.state && TOKENDEV_VIRTUAL=/tmp/token.state ./list-tokens
 */
#include <stdio.h>

#include <tokendev/tokendev.h>

int main(void) {
    int32_t index = 0;
    for (;; ++index) {
        char path[TOKENDEV_PATH_SIZE];
        if (LocateDevice(index, path) != StatusOk)
            break; /* no index-th token: the list is complete */

        int32_t version = 0;
        uint32_t first = 0;
        uint32_t second = 0;
        int32_t aux = 0;
        StatusCode status = QueryVersion(&version, path);
        if (status == StatusOk)
            status = QueryDeviceId(&first, &second, path);
        if (status == StatusOk)
            status = QueryAuxByte(&aux, path);
        if (status != StatusOk) {
            printf("%d  %s  does not answer: %s (%d)\n", (int)index, path, DescribeStatus(status),
                   (int)status);
            continue;
        }
        printf("%d  %s  version %d  id %08lX %08lX  aux %d\n", (int)index, path, (int)version,
               (unsigned long)first, (unsigned long)second, (int)aux);
    }
    if (index == 0) {
        printf("no token attached (libtokendev %s)\n", LibraryVersion());
        return 1;
    }
    return 0;
}
