// SPDX-License-Identifier: MIT
#include "lock_location.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <linux/openat2.h>
#endif

namespace tokendev::lock_location {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

std::string ErrorText(int error) {
    std::array<char, 128> text{};
    // The GNU strerror_r may return a static string instead of filling the buffer.
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    return ::strerror_r(error, text.data(), text.size());
#else
    if (::strerror_r(error, text.data(), text.size()) != 0)
        return "error " + std::to_string(error);
    return text.data();
#endif
}

std::string Octal(mode_t mode) {
    std::array<char, 8> text{};
    std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
    return text.data();
}

// A plain file name: not empty, no slash, not a dot entry.
bool IsPlainName(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

// What is wrong with an object the lock relies on, judged on its open descriptor; empty when
// it is the user's own, of the right kind, and closed to everybody else.
std::string Flaw(const struct stat& st, bool folder, uid_t user) {
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return folder ? "is not a folder" : "is not a regular file";
    if (st.st_uid != user)
        return "belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
               std::to_string(user);
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return "is open to other users (mode " + Octal(st.st_mode) + "; it must be " +
               Octal(folder ? kFolderMode : kFileMode) + ")";
    return {};
}

// The common case, a lock file that exists: one open that follows no symlink anywhere on the
// path, then the check on the descriptor. -1 whenever the full procedure must decide instead
// (missing, refused, or a home folder reached through a symlink of the system's own).
int OpenExisting(const std::string& path, uid_t user) {
#if defined(__linux__) && defined(SYS_openat2)
    struct open_how how {};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    UniqueFd file(
        static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how)));
    if (file.get() < 0)
        return -1;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !Flaw(st, false, user).empty() ||
        (st.st_mode & S_IRWXU) != kFileMode)
        return -1;
    return file.release();
#else
    (void)path;
    (void)user;
    return -1;
#endif
}

// A folder or file of the user's own, closed to others, whose owner bits are not what they must
// be: a making cut short between the creation and the mode set after it leaves the umask's mode
// (0000 under umask 0777), which would fail every later run. Sets the mode; a symlink or anything
// else is left for the checks on the open descriptor to refuse. Nobody else can swap the entry
// meanwhile: its folder is not writable by others.
void FinishMode(int dir, const char* name, uid_t user, mode_t mode) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != user ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 || (st.st_mode & S_IRWXU) == mode)
        return;
    if ((mode == kFolderMode && S_ISDIR(st.st_mode)) || (mode == kFileMode && S_ISREG(st.st_mode)))
        ::fchmodat(dir, name, mode, 0);
}

// Opens name in dir, creating it with its mode set explicitly when it does not exist; -1 with
// errno on failure. Read-only suffices for flock, and lets a lock file made beforehand serve a
// read-only home; O_NONBLOCK keeps a planted FIFO from hanging the open (flock ignores it).
int OpenOrCreate(int dir, const char* name, uid_t user) {
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    FinishMode(dir, name, user, kFileMode);
    const int fd = ::openat(dir, name, kFlags);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    UniqueFd made(::openat(dir, name, kFlags | O_CREAT | O_EXCL, kFileMode));
    if (made.get() < 0)
        return errno == EEXIST ? ::openat(dir, name, kFlags) : -1;  // made by another just now
    if (::fchmod(made.get(), kFileMode) != 0) {
        const int error = errno;
        made = UniqueFd(-1);
        errno = error;
        return -1;
    }
    return made.release();
}

Opened Refused(std::string folder, std::string reason) {
    Opened opened;
    opened.folder = std::move(folder);
    opened.reason = std::move(reason);
    return opened;
}

}  // namespace

std::optional<std::string> HomeFolder(uid_t uid, std::string& reason) {
    std::vector<char> buffer(1024);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0 || found == nullptr || entry.pw_dir == nullptr || entry.pw_dir[0] != '/') {
        reason = "the password database names no home folder for uid " + std::to_string(uid);
        if (rc != 0)
            reason += " (" + ErrorText(rc) + ")";
        return std::nullopt;
    }
    return std::string(entry.pw_dir);
}

Opened OpenIn(const std::string& home, const char* name, uid_t user) {
    std::string folder = home;
    if (folder.empty() || folder.back() != '/')
        folder += '/';
    folder += kFolderName;
    if (!IsPlainName(name))
        return Refused(folder, "the lock name is not a plain file name");

    if (UniqueFd file(OpenExisting(folder + "/" + name, user)); file.get() >= 0) {
        Opened opened;
        opened.file = std::move(file);
        return opened;
    }

    // The home folder may be reached through the system's own symlinks (/home -> /var/home);
    // below it nothing is followed. Only the user or root may be able to change it.
    const UniqueFd homeFd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (homeFd.get() < 0 || ::fstat(homeFd.get(), &st) != 0)
        return Refused(home, "the home folder cannot be opened: " + ErrorText(errno));
    if (st.st_uid != user && st.st_uid != 0)
        return Refused(home, "the home folder belongs to uid " + std::to_string(st.st_uid) +
                                 ", neither to uid " + std::to_string(user) + " nor to root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return Refused(
            home, "the home folder is writable by other users (mode " + Octal(st.st_mode) + ")");

    // mkdirat never follows a symlink. Nobody else can replace the new entry before fchmodat
    // (the home folder is not writable by others), and the mode set here is checked below.
    if (::mkdirat(homeFd.get(), kFolderName, kFolderMode) == 0) {
        if (::fchmodat(homeFd.get(), kFolderName, kFolderMode, 0) != 0)
            return Refused(folder, "the folder's mode cannot be set: " + ErrorText(errno));
    } else if (const int error = errno; error != EEXIST) {
        return Refused(folder, "the folder cannot be created: " + ErrorText(error));
    } else {
        FinishMode(homeFd.get(), kFolderName, user, kFolderMode);
    }
    const UniqueFd dir(
        ::openat(homeFd.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (const int error = errno; dir.get() < 0)
        return Refused(folder, error == ELOOP || error == ENOTDIR
                                   ? "the folder is a symbolic link or no folder; it is not used"
                                   : "the folder cannot be opened: " + ErrorText(error));
    if (::fstat(dir.get(), &st) != 0)
        return Refused(folder, "the folder cannot be examined: " + ErrorText(errno));
    if (auto flaw = Flaw(st, true, user); !flaw.empty())
        return Refused(folder, "the folder " + flaw);

    const std::string lockFile = std::string("the lock file ") + name;
    UniqueFd file(OpenOrCreate(dir.get(), name, user));
    const int error = errno;
    if (file.get() < 0)
        return Refused(folder,
                       lockFile + (error == ELOOP ? " is a symbolic link, which is not followed"
                                                  : " cannot be opened: " + ErrorText(error)));
    if (::fstat(file.get(), &st) != 0)
        return Refused(folder, lockFile + " cannot be examined: " + ErrorText(errno));
    if (auto flaw = Flaw(st, false, user); !flaw.empty())
        return Refused(folder, lockFile + " " + flaw);

    Opened opened;
    opened.file = std::move(file);
    return opened;
}

Opened Open(const char* name) {
    const uid_t user = ::geteuid();
    std::string reason;
    const auto home = HomeFolder(user, reason);
    if (!home)
        return Refused({}, std::move(reason));
    return OpenIn(*home, name, user);
}

}  // namespace tokendev::lock_location
