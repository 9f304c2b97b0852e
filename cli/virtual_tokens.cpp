// SPDX-License-Identifier: MIT
#include "virtual_tokens.h"

#include <tokendev/tokendev.h>

#include <common/virtual_token_list.h>

#include "exit_codes.h"

namespace tokenctl {

std::optional<std::string> VirtualTokensRefusal(const char* value, bool libraryHasVirtualTokens) {
    // A null value means the variable is unset; an empty string is not null, so it still refuses
    // when the library serves no virtual tokens.
    if (value == nullptr || libraryHasVirtualTokens) {
        return std::nullopt;
    }
    return std::string(tokendev::kVirtualTokensVariable) +
           " is set, but this build has no virtual tokens: no token was used, so that no real "
           "token is changed in place of a virtual one (unset " +
           tokendev::kVirtualTokensVariable + " to use the real tokens)";
}

void RefuseIgnoredVirtualTokens() {
    // Read as the library reads it, so the refusal and the library never disagree.
    if (auto refusal =
            VirtualTokensRefusal(tokendev::VirtualTokenList(), LibraryHasVirtualTokens() != 0)) {
        throw CliError(ExitCode::kNoVirtualTokens, *refusal);
    }
}

std::vector<std::string> VirtualTokenFiles() {
    const char* value = tokendev::VirtualTokenList();
    // The same two tests as the refusal, with the value read by the same function, so only files
    // the library itself uses are listed; an empty value splits into no files.
    if (value == nullptr || LibraryHasVirtualTokens() == 0) {
        return {};
    }
    return tokendev::SplitVirtualTokenList(value);
}

}  // namespace tokenctl
