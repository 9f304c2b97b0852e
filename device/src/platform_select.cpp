// SPDX-License-Identifier: MIT
#include "platform_select.h"

#include <cstdlib>
#include <new>

#include "backends.h"

namespace tokendev {
namespace {

#if defined(TOKENDEV_VIRTUAL_TOKENS)
// The state files named by TOKENDEV_VIRTUAL, or nullptr when it is unset. A program running with
// more rights than its caller (setuid, setgid, file capabilities) never sees the variable.
const char* VirtualTokenList() {
#if defined(_WIN32)
    return std::getenv(kVirtualTokensVariable);
#else
    return ::secure_getenv(kVirtualTokensVariable);
#endif
}
#endif

}  // namespace

std::unique_ptr<Platform> SelectPlatform() noexcept {
    try {
#if defined(TOKENDEV_VIRTUAL_TOKENS)
        if (const char* list = VirtualTokenList(); list != nullptr) {
            return MakeVirtualPlatform(list);
        }
#endif
        return MakeNativePlatform();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace tokendev
