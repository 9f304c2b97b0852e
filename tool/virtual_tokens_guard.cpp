// SPDX-License-Identifier: MIT
#include "virtual_tokens_guard.h"

#include <cstdlib>

#include "tokendev/tokendev.h"

namespace tokendev::tool {

std::optional<std::string> VirtualTokensRefusal() {
    if (std::getenv("TOKENDEV_VIRTUAL") == nullptr || LibraryHasVirtualTokens() != 0) {
        return std::nullopt;
    }
    return "tokeninit: TOKENDEV_VIRTUAL is set, but this build has no virtual tokens and would "
           "initialise a real token instead; unset TOKENDEV_VIRTUAL to work on real tokens "
           "(nothing was touched)";
}

}  // namespace tokendev::tool
