// SPDX-License-Identifier: MIT
// LibraryHasVirtualTokens: whether this build holds the virtual token backend, so that programs
// can tell their user that the variable naming virtual tokens is ignored here.
#include "tokendev/tokendev.h"

extern "C" int32_t LibraryHasVirtualTokens(void) {
#if defined(TOKENDEV_VIRTUAL_TOKENS)
    return 1;
#else
    return 0;
#endif
}
