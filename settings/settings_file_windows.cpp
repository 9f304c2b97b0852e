// SPDX-License-Identifier: MIT
// The settings file on Windows: %APPDATA%\tokendev\settings, read as a private file
// (private_file.h): the profile folder is private by default, but a file's own access list can
// say otherwise.
#include <windows.h>

#include <array>
#include <string>

#include "private_file_windows.h"
#include "settings_file.h"

namespace tokendev::settings {
namespace {

std::string Utf8(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                             nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(),
                          length, nullptr, nullptr);
    return out;
}

}  // namespace

std::optional<std::string> SettingsFilePath() {
    std::array<wchar_t, 32768> buffer{};
    const DWORD length =
        ::GetEnvironmentVariableW(L"APPDATA", buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size())
        return std::nullopt;
    return Utf8(std::wstring(buffer.data(), length)) + "\\tokendev\\settings";
}

namespace detail {

SettingsError NotPrivateError(const std::string& path, const PrivateFileRefusal& refusal) {
    return MakeSettingsError(SettingsError::Reason::NotPrivate, path, 0,
                             {.system = refusal.system, .fix = MakePrivateCommand(path)});
}

}  // namespace detail
}  // namespace tokendev::settings
