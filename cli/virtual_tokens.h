// SPDX-License-Identifier: MIT
// TOKENDEV_VIRTUAL as tokenctl sees it: the library answers it only in builds with virtual tokens
// (LibraryHasVirtualTokens). Elsewhere a user who sets it means a virtual token, so no command
// reaches a token then: a real one must never be changed in its place.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tokenctl {

// Why a command that reaches tokens must not run: the variable is set (value non-null, even
// empty) and the library has no virtual tokens. nullopt when it may run.
std::optional<std::string> VirtualTokensRefusal(const char* value, bool libraryHasVirtualTokens);

// Raises CliError(kNoVirtualTokens) when VirtualTokensRefusal says so for this process's
// environment (TOKENDEV_VIRTUAL, read as the library reads it) and library.
void RefuseIgnoredVirtualTokens();

// The state files the variable names, in its order, when the library serves them; empty when the
// variable is unset, empty, or ignored by this library.
std::vector<std::string> VirtualTokenFiles();

}  // namespace tokenctl
