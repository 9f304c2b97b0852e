// SPDX-License-Identifier: MIT
// LibraryVersion: the build's project version, set in one place (the top-level CMakeLists.txt).
#include "tokendev/tokendev.h"

#ifndef TOKENDEV_LIBRARY_VERSION
#error "TOKENDEV_LIBRARY_VERSION must be defined by the build"
#endif

extern "C" const char* LibraryVersion(void) {
    return TOKENDEV_LIBRARY_VERSION;
}
