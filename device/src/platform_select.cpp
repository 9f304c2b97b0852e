// SPDX-License-Identifier: MIT
#include "platform_select.h"

#include <cstdlib>
#include <new>

#include "backends.h"

namespace tokendev {

std::unique_ptr<Platform> SelectPlatform() noexcept {
    try {
        if (const char* list = std::getenv(kVirtualTokensVariable); list != nullptr) {
            return MakeVirtualPlatform(list);
        }
        return MakeNativePlatform();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // namespace tokendev
