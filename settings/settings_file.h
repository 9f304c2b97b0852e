// SPDX-License-Identifier: MIT
// Reading the settings file: the one part of the settings that differs per operating system.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "password_settings.h"

namespace tokendev::settings::detail {

// The file's text, nullopt when the file does not exist, or why it must not be used.
using FileText = std::variant<std::optional<std::string>, SettingsError>;

// Opens path without following a symlink, checks that only the user can read or write it, and
// reads it whole.
FileText ReadSettingsFile(const std::string& path);

// Settings files are small; anything longer is refused rather than read into memory.
inline constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;

}  // namespace tokendev::settings::detail
