// SPDX-License-Identifier: MIT
// The settings file on Windows: %APPDATA%\tokendev\settings. A link (reparse point) or a folder
// in its place is refused, and so is a file that others may read or write: the profile folder is
// private by default, but a file's own access list can say otherwise.
#include <windows.h>

#include <array>
#include <string>

#include "private_file_windows.h"
#include "settings_file.h"

namespace tokendev::settings {
namespace {

std::wstring Wide(const std::string& utf8) {
    if (utf8.empty())
        return {};
    const int length =
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(),
                          length);
    return out;
}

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

// Closes the file handle on every path out of ReadSettingsFile.
class FileHandle {
  public:
    explicit FileHandle(HANDLE handle) : handle_(handle) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(handle_);
    }
    HANDLE get() const { return handle_; }

  private:
    HANDLE handle_;
};

using Reason = SettingsError::Reason;

SettingsError FileError(Reason reason, const std::string& path) {
    return MakeSettingsError(reason, path);
}

// A refusal for a Windows error code.
SettingsError SystemError(Reason reason, const std::string& path, DWORD error) {
    return MakeSettingsError(
        reason, path, 0,
        {.system = "error " + std::to_string(error), .systemCode = static_cast<int>(error)});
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

FileText ReadSettingsFile(const std::string& path) {
    const std::wstring widePath = Wide(path);
    const DWORD attributes = ::GetFileAttributesW(widePath.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>{};
        }
        return SystemError(Reason::CannotInspect, path, error);
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return FileError(Reason::Link, path);
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return FileError(Reason::NotRegularFile, path);
    }

    FileHandle file(::CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return SystemError(Reason::CannotOpen, path, ::GetLastError());
    }
    if (const auto why = WhyNotPrivate(file.get())) {
        return MakeSettingsError(Reason::NotPrivate, path, 0,
                                 {.system = *why, .fix = MakePrivateCommand(path)});
    }
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(file.get(), &size) ||
        static_cast<unsigned long long>(size.QuadPart) > kMaxSettingsFileSize) {
        return FileError(Reason::TooLarge, path);
    }
    std::string text(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD got = 0;
    if (!text.empty() &&
        (!::ReadFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &got, nullptr) ||
         got != text.size())) {
        return SystemError(Reason::CannotRead, path, ::GetLastError());
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace detail
}  // namespace tokendev::settings
