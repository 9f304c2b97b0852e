// SPDX-License-Identifier: MIT
#include "virtual_tokens.h"

#include <tokendev/tokendev.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "exit_codes.h"

namespace tokenctl {
namespace {

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

}  // namespace

std::optional<std::string> VirtualTokensRefusal(const char* value, bool libraryHasVirtualTokens) {
    if (value == nullptr || libraryHasVirtualTokens) {
        return std::nullopt;
    }
    return std::string(kVirtualTokensVariable) +
           " is set, but this build has no virtual tokens: no token was used, so that no real "
           "token is changed in place of a virtual one (unset " +
           kVirtualTokensVariable + " to use the real tokens)";
}

void RefuseIgnoredVirtualTokens() {
    if (auto refusal = VirtualTokensRefusal(std::getenv(kVirtualTokensVariable),
                                            LibraryHasVirtualTokens() != 0)) {
        throw CliError(ExitCode::kNoVirtualTokens, *refusal);
    }
}

std::vector<std::string> VirtualTokenFiles() {
    std::vector<std::string> files;
    const char* value = std::getenv(kVirtualTokensVariable);
    if (value == nullptr || LibraryHasVirtualTokens() == 0) {
        return files;
    }
    // Split as the library does: empty entries name nothing.
    std::string_view list = value;
    while (!list.empty()) {
        const auto end = std::min(list.find(kListSeparator), list.size());
        if (end > 0) {
            files.emplace_back(list.substr(0, end));
        }
        list.remove_prefix(std::min(end + 1, list.size()));
    }
    return files;
}

}  // namespace tokenctl
