/* SPDX-License-Identifier: MIT */
/* Prints the path of the first token the library finds, or "none". */
#include <stdio.h>
#include <unistd.h>

#include <tokendev/tokendev.h>

/* LeakSanitizer (in sanitizer builds) cannot work in a setuid process, which may not be traced:
 * it asks this hook and stays off there. Other builds never call it. */
int __lsan_is_turned_off(void);
int __lsan_is_turned_off(void) {
    return geteuid() != getuid();
}

int main(void) {
    char path[TOKENDEV_PATH_SIZE];
    if (LocateDevice(0, path) != StatusOk) {
        puts("none");
        return 0;
    }
    puts(path);
    return 0;
}
