// SPDX-License-Identifier: MIT
// Reading the settings file: the one part of the settings that differs per operating system.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "password_settings.h"
#include "private_file.h"

namespace tokendev::settings::detail {

// The file's text, nullopt when the file does not exist, or why it must not be used.
using FileText = std::variant<std::optional<std::string>, SettingsError>;

// Reads path as a private file (private_file.h), whole.
FileText ReadSettingsFile(const std::string& path);

// The refusal of a file that another user owns or others may use, as this system words it
// (settings_file_posix.cpp, settings_file_windows.cpp).
SettingsError NotPrivateError(const std::string& path, const PrivateFileRefusal& refusal);

// Settings files are small; anything longer is refused rather than read into memory.
inline constexpr std::size_t kMaxSettingsFileSize = 64 * 1024;

}  // namespace tokendev::settings::detail
