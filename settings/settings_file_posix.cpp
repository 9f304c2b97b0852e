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

SettingsError FileError(SettingsError::Kind kind, const std::string& path, std::string detail) {
    return SettingsError{kind, path, 0, std::move(detail)};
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
            return FileError(SettingsError::Kind::UnsafeFile, path,
                             "the settings file is a symbolic link; it must be a regular file");
        }
        return FileError(SettingsError::Kind::Unreadable, path,
                         std::string("cannot open the settings file: ") + std::strerror(error));
    }

    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        return FileError(SettingsError::Kind::Unreadable, path,
                         std::string("cannot inspect the settings file: ") + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return FileError(SettingsError::Kind::UnsafeFile, path,
                         "the settings file is not a regular file");
    }
    if (info.st_uid != ::geteuid()) {
        return FileError(SettingsError::Kind::UnsafeFile, path,
                         "the settings file is not owned by the user running the program");
    }
    if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
        return FileError(SettingsError::Kind::UnsafeFile, path,
                         "other users can read or write the settings file; allow only its owner "
                         "(chmod 600)");
    }
    if (static_cast<std::size_t>(info.st_size) > kMaxSettingsFileSize) {
        return FileError(SettingsError::Kind::Unreadable, path, "the settings file is too large");
    }

    std::string text;
    std::array<char, 4096> chunk{};
    while (true) {
        const ssize_t got = ::read(file.get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return FileError(SettingsError::Kind::Unreadable, path,
                             std::string("cannot read the settings file: ") + std::strerror(errno));
        }
        if (got == 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(got));
        if (text.size() > kMaxSettingsFileSize) {
            return FileError(SettingsError::Kind::Unreadable, path,
                             "the settings file is too large");
        }
    }
    return std::optional<std::string>(std::move(text));
}

}  // namespace detail
}  // namespace tokendev::settings
