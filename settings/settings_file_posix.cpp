// SPDX-License-Identifier: MIT
// The settings file on POSIX systems: $XDG_CONFIG_HOME/tokendev/settings or
// ~/.config/tokendev/settings, readable and writable by its owner only.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "settings_file.h"

namespace tokendev::settings {
namespace {

// Closes the descriptor on every path out of ReadSettingsFile.
class FileDescriptor {
  public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

using Reason = SettingsError::Reason;

SettingsError FileError(Reason reason, const std::string& path) {
    return MakeSettingsError(reason, path);
}

// A refusal for what the system said: errno, and its English text for logs.
SettingsError SystemError(Reason reason, const std::string& path, int error) {
    return MakeSettingsError(reason, path, 0,
                             {.system = std::strerror(error), .systemCode = error});
}

std::optional<std::string> HomeDirectory() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0')
        return home;
    // No HOME (a service, a bare environment): fall back to the password database.
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        return std::string(found->pw_dir);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> SettingsFilePath() {
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the base-directory rules say.
    if (const char* config = std::getenv("XDG_CONFIG_HOME");
        config != nullptr && config[0] == '/') {
        return std::string(config) + "/tokendev/settings";
    }
    const auto home = HomeDirectory();
    if (!home)
        return std::nullopt;
    return *home + "/.config/tokendev/settings";
}

namespace detail {

FileText ReadSettingsFile(const std::string& path) {
    // O_NOFOLLOW: a symlink could point the tool at a file someone else controls. O_NONBLOCK: a
    // FIFO planted at the path must not hang the tool before the checks below refuse it.
    FileDescriptor file(
        ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        const int error = errno;
        if (error == ENOENT)
            return std::optional<std::string>{};
        if (error == ELOOP) {
            return FileError(Reason::Link, path);
        }
        return SystemError(Reason::CannotOpen, path, error);
    }

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return SystemError(Reason::CannotInspect, path, errno);
    }
    if (!S_ISREG(info.st_mode)) {
        return FileError(Reason::NotRegularFile, path);
    }
    if (info.st_uid != ::geteuid()) {
        return FileError(Reason::OtherOwner, path);
    }
    if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        return FileError(Reason::OpenToOthers, path);
    }
    if (static_cast<std::size_t>(info.st_size) > kMaxSettingsFileSize) {
        return FileError(Reason::TooLarge, path);
    }

    std::string text;
    std::array<char, 4096> chunk{};
    while (true) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return SystemError(Reason::CannotRead, path, errno);
        }
        if (got == 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        if (text.size() > kMaxSettingsFileSize) {
            return FileError(Reason::TooLarge, path);
        }
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace detail
}  // namespace tokendev::settings
