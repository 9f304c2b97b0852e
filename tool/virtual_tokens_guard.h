// SPDX-License-Identifier: MIT
// A library built without virtual tokens ignores TOKENDEV_VIRTUAL. The tool then refuses to start
// while the variable is set: the user believes a virtual token is meant, and the reset would hit
// the real token that happens to be attached.
#pragma once

#include <optional>
#include <string>

namespace tokendev::tool {

// The line for standard error when the tool must not start; nullopt otherwise.
std::optional<std::string> VirtualTokensRefusal();

}  // namespace tokendev::tool
