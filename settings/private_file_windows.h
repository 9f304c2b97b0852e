// SPDX-License-Identifier: MIT
// Whether a file that holds passwords is private on Windows, where access rights live in the
// file's security descriptor rather than in mode bits.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace tokendev::settings {

// Why the open file is not private (someone other than its owner, SYSTEM or Administrators may
// read or write it, it has no access list, or it belongs to another user), or nullopt when it is.
// The handle needs READ_CONTROL, which GENERIC_READ includes.
std::optional<std::string> WhyNotPrivate(HANDLE file);

// The SID of the user the process runs as; empty when its token cannot be read.
std::vector<BYTE> ProcessUserSid();

// The cmd command that makes the file at path private.
std::string MakePrivateCommand(const std::string& path);

}  // namespace tokendev::settings
