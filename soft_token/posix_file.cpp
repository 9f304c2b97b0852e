// SPDX-License-Identifier: MIT
#include "posix_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace tokendev::soft_token {
namespace posix {
namespace {

// A waiter is granted the lock on an inode that was renamed away only when another holder
// replaced the file meanwhile, so every retry means progress elsewhere; the bound only keeps a
// pathological filesystem from spinning for ever.
constexpr int kMaxLockAttempts = 10000;

// mkostemp's six characters.
constexpr std::size_t kRandomPart = 6;
constexpr std::string_view kTempSuffix = ".tmp-";

std::string DirectoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = ::write(fd, content.data(), content.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Gives the new file the owner, group and mode it must have. Changing the owner needs root;
// a group the caller belongs to needs nothing more.
bool Apply(int fd, const Ownership& wanted) {
    struct stat now {};
    if (::fstat(fd, &now) != 0)
        return false;
    const uid_t owner = wanted.owner.value_or(now.st_uid);
    const gid_t group = wanted.group.value_or(now.st_gid);
    if ((owner != now.st_uid || group != now.st_gid) && ::fchown(fd, owner, group) != 0)
        return false;
    return ::fchmod(fd, wanted.mode) == 0;  // after fchown, which may clear bits
}

enum class Held { kStillNamed, kReplaced, kFailed };

// Waits for the flock on fd, the open file held, then tells whether path still names that file:
// kReplaced when it was removed or replaced meanwhile (the lock is on a file nobody names).
Held LockHeld(int fd, const struct stat& held, const std::string& path) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0)
        return Held::kFailed;
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0)
        return errno == ENOENT ? Held::kReplaced : Held::kFailed;
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino ? Held::kStillNamed
                                                                      : Held::kReplaced;
}

std::string Hex64(std::uint64_t value) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (auto it = text.rbegin(); it != text.rend(); ++it, value >>= 4)
        *it = kDigits[value & 0xF];
    return text;
}

}  // namespace

bool CloseChecked(UniqueFd& fd) {
    const int released = fd.release();
    return released < 0 || ::close(released) == 0;
}

KeptOwnership KeptFrom(const struct stat& held) {
    return {held.st_mode & 0777u, held.st_uid, held.st_gid};
}

Ownership OwnershipOf(const KeptOwnership& kept) {
    return {static_cast<mode_t>(kept.mode), static_cast<uid_t>(kept.owner),
            static_cast<gid_t>(kept.group)};
}

UniqueFd WriteTemp(const std::string& path, std::string_view content, const Ownership& ownership,
                   std::optional<TempFile>& temp) {
    std::string name = TemporaryNamePrefix(path) + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    UniqueFd fd(::mkostemp(buffer.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return fd;
    temp.emplace(std::string(buffer.data()));
    if (!Apply(fd.get(), ownership) || !WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0)
        return UniqueFd(-1);
    return fd;
}

void SyncDirectoryOf(const std::string& path) {
    UniqueFd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
}

void RemoveTemporariesOf(const std::string& path) {
    const std::string prefix = TemporaryNamePrefix(path);
    const std::string directory = DirectoryOf(path);
    const std::string namePrefix = prefix.substr(prefix.rfind('/') + 1);
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.size() != namePrefix.size() + kRandomPart || !name.starts_with(namePrefix))
            continue;
        const std::string full = directory + "/" + std::string(name);
        struct stat info {};
        if (::lstat(full.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            ::unlink(full.c_str());
    }
    ::closedir(dir);
}

std::optional<std::string> ReadWhole(int fd, std::size_t maxBytes) {
    if (fd < 0)
        return std::nullopt;
    std::string content;
    char chunk[4096];
    off_t offset = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            return content;
        if (content.size() + static_cast<std::size_t>(n) > maxBytes)
            return std::nullopt;
        content.append(chunk, static_cast<std::size_t>(n));
        offset += n;
    }
}

NamedFile LockNamedFile(const std::string& path, int access, bool (*beforeWait)(int fd)) {
    const auto fail = [](NamedFile::Status status) {
        const int error = errno;
        return NamedFile{status, UniqueFd(-1), {}, error};
    };
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
        // O_NONBLOCK so that a FIFO named by the path cannot block the open.
        UniqueFd fd(::open(path.c_str(), access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0)
            return fail(errno == ENOENT ? NamedFile::Status::kMissing : NamedFile::Status::kFailed);
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode))
            return fail(NamedFile::Status::kFailed);
        if (beforeWait != nullptr && !beforeWait(fd.get()))
            return fail(NamedFile::Status::kRefused);
        const Held locked = LockHeld(fd.get(), info, path);
        if (locked == Held::kFailed)
            return fail(NamedFile::Status::kFailed);
        if (locked == Held::kStillNamed)
            return NamedFile{NamedFile::Status::kLocked, std::move(fd), info, 0};
        // Another holder renamed a new file over the path while we waited: lock that one.
    }
    return fail(NamedFile::Status::kFailed);
}

}  // namespace posix

TempFile::~TempFile() {
    if (!name_.empty())
        ::unlink(name_.c_str());
}

std::string TemporaryNamePrefix(const std::string& path) {
    using posix::Hex64;
    using posix::kRandomPart;
    using posix::kTempSuffix;
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.size() + kTempSuffix.size() + kRandomPart > NAME_MAX) {
        // FNV-1a of the whole name after a cut that leaves room for "~", the hash and the suffix.
        std::uint64_t hash = 14695981039346656037ull;
        for (const char c : name) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 1099511628211ull;
        }
        name = name.substr(0, NAME_MAX - kTempSuffix.size() - kRandomPart - 17) + "~" + Hex64(hash);
    }
    return directory + name + std::string(kTempSuffix);
}

}  // namespace tokendev::soft_token
