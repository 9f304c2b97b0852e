// SPDX-License-Identifier: MIT
#include "virtual_tokens_guard.h"

#include "common/virtual_token_list.h"
#include "tokendev/tokendev.h"

namespace tokendev::tool {

std::optional<std::string> VirtualTokensRefusal(bool libraryHasVirtualTokens) {
    // Refuses only when a virtual token list is present and the library lacks virtual tokens; a
    // missing list or a capable library both yield nullopt.
    if (VirtualTokenList() == nullptr || libraryHasVirtualTokens)
        return std::nullopt;
    return "tokeninit: " + std::string(kVirtualTokensVariable) +
           " is set, but this build has no virtual tokens and would initialise a real token "
           "instead; unset " +
           kVirtualTokensVariable + " to work on real tokens (nothing was touched)";
}

std::optional<std::string> VirtualTokensRefusal() {
    // Any nonzero value from LibraryHasVirtualTokens counts as having virtual tokens.
    return VirtualTokensRefusal(LibraryHasVirtualTokens() != 0);
}

}  // namespace tokendev::tool
