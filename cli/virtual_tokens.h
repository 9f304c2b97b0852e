// SPDX-License-Identifier: MIT
// TOKENDEV_VIRTUAL as tokenctl sees it: the library answers it only in builds with virtual tokens
// (LibraryHasVirtualTokens); elsewhere the user is told once that it is ignored.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tokenctl {

// The variable's name, for messages.
inline constexpr char kVirtualTokensVariable[] = "TOKENDEV_VIRTUAL";

// The note for standard error when the variable is set but this library ignores it; nullopt when
// it is unset or the library serves virtual tokens.
std::optional<std::string> IgnoredVirtualTokensNote();

// The state files the variable names, in its order, when the library serves them; empty when the
// variable is unset, empty, or ignored by this library.
std::vector<std::string> VirtualTokenFiles();

}  // namespace tokenctl
