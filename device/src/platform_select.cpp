// SPDX-License-Identifier: MIT
#include "platform_select.h"

#include <new>

#include "backends.h"
#include "common/virtual_token_list.h"

namespace tokendev {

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
