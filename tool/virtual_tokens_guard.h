// SPDX-License-Identifier: MIT
// A library built without virtual tokens ignores TOKENDEV_VIRTUAL. The tool then refuses to start
// while the variable is set: the user believes a virtual token is meant, and the reset would hit
// the real token that happens to be attached.
#pragma once

#include <optional>
#include <string>

namespace tokendev::tool {

// The exit code of that refusal: the one tokenctl gives for the same case.
inline constexpr int kNoVirtualTokensExitCode = 11;

// The line for standard error when the tool must not start, because TOKENDEV_VIRTUAL is set (an
// empty value too) and the library has no virtual tokens; nullopt otherwise.
std::optional<std::string> VirtualTokensRefusal(bool libraryHasVirtualTokens);
// The same for the library this program runs with.
std::optional<std::string> VirtualTokensRefusal();

}  // namespace tokendev::tool
