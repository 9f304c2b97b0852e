// SPDX-License-Identifier: MIT
#include "file_lock.h"

#if !defined(_WIN32)

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace tokendev::token {
namespace {

// A waiter is granted the lock on an inode that was renamed away only when another holder
// replaced the file meanwhile, so every retry means progress elsewhere; the bound only keeps a
// pathological filesystem from spinning for ever.
constexpr int kMaxLockAttempts = 10000;

class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    int get() const { return fd_; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes now and reports whether close succeeded (a deferred write error shows here).
    bool Close() {
        const int fd = release();
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

// Removes a temporary file unless the rename that publishes it has happened.
class TempFile {
  public:
    explicit TempFile(std::string name) : name_(std::move(name)) {}
    ~TempFile() {
        if (!name_.empty())
            ::unlink(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& name() const { return name_; }
    void Keep() { name_.clear(); }

  private:
    std::string name_;
};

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

// Who a replacement file belongs to and what its permission bits are.
struct Ownership {
    mode_t mode = 0600;
    std::optional<uid_t> owner;  // nullopt: whoever creates it
    std::optional<gid_t> group;
};

KeptOwnership KeptFrom(const struct stat& held) {
    return {held.st_mode & 0777u, held.st_uid, held.st_gid};
}

Ownership OwnershipOf(const KeptOwnership& kept) {
    return {static_cast<mode_t>(kept.mode), static_cast<uid_t>(kept.owner),
            static_cast<gid_t>(kept.group)};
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

// Creates a new file beside path, with the given ownership, holding content, flushed; the file is
// removed again unless the caller keeps it. Returns its open descriptor (read-write).
Fd WriteTemp(const std::string& path, std::string_view content, const Ownership& ownership,
             std::optional<TempFile>& temp) {
    std::string name = TemporaryNamePrefix(path) + "XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    Fd fd(::mkostemp(buffer.data(), O_CLOEXEC));
    if (fd.get() < 0)
        return Fd();
    temp.emplace(std::string(buffer.data()));
    if (!Apply(fd.get(), ownership) || !WriteAll(fd.get(), content) || ::fsync(fd.get()) != 0)
        return Fd();
    return fd;
}

// Makes a rename or link in path's directory durable. Best effort: the change itself has already
// happened and is visible to everyone.
void SyncDirectoryOf(const std::string& path) {
    Fd dir(::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0)
        ::fsync(dir.get());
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

// The claim: a write lock on the whole file, owned by the open file description.
struct flock WholeFileWriteLock() {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

// True when some ClaimedFile holds the file open on fd (or when that cannot be asked: such a file
// is better left alone).
bool IsClaimed(int fd) {
    struct flock probe = WholeFileWriteLock();
    return ::fcntl(fd, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK;
}

bool TakeClaim(int fd) {
    struct flock lock = WholeFileWriteLock();
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

std::string Hex64(std::uint64_t value) {
    constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (auto it = text.rbegin(); it != text.rend(); ++it, value >>= 4)
        *it = kDigits[value & 0xF];
    return text;
}

// mkostemp's six characters.
constexpr std::size_t kRandomPart = 6;
constexpr std::string_view kTempSuffix = ".tmp-";

// Removes path's temporary files (a crashed writer's leftovers). Only for a holder of the file's
// lock: nobody else is writing one then.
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

// The whole content of the open file fd; nullopt on a read error or when longer than maxBytes.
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

}  // namespace

std::string TemporaryNamePrefix(const std::string& path) {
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

LockedFile::~LockedFile() {
    Unlock();
}

void LockedFile::Unlock() {
    if (handle_ >= 0)
        ::close(static_cast<int>(handle_));  // closing drops the flock
    handle_ = -1;
}

LockedFile::Status LockedFile::Lock(const std::string& path) {
    Unlock();
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
        // O_NONBLOCK so that a FIFO named by the path cannot block the open.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0)
            return errno == ENOENT ? Status::kMissing : Status::kFailed;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode))
            return Status::kFailed;
        const Held locked = LockHeld(fd.get(), held, path);
        if (locked == Held::kFailed)
            return Status::kFailed;
        if (locked == Held::kStillNamed) {
            if (IsClaimed(fd.get()))
                return Status::kClaimed;
            handle_ = fd.release();
            path_ = path;
            ownership_ = KeptFrom(held);
            return Status::kLocked;
        }
        // Another holder renamed a new file over the path while we waited: lock that one.
    }
    return Status::kFailed;
}

std::optional<std::string> LockedFile::Read(std::size_t maxBytes) const {
    return ReadWhole(static_cast<int>(handle_), maxBytes);
}

bool LockedFile::Replace(std::string_view content) const {
    if (handle_ < 0)
        return false;
    std::optional<TempFile> temp;
    Fd fd = WriteTemp(path_, content, OwnershipOf(ownership_), temp);
    if (fd.get() < 0 || !fd.Close())
        return false;
    if (::rename(temp->name().c_str(), path_.c_str()) != 0)
        return false;
    temp->Keep();
    SyncDirectoryOf(path_);
    return true;
}

LockedFile::Created LockedFile::CreateIfMissing(const std::string& path, std::string_view content) {
    std::optional<TempFile> temp;
    Fd fd = WriteTemp(path, content, Ownership{}, temp);
    if (fd.get() < 0 || !fd.Close())
        return Created::kFailed;
    // link() publishes the complete file under path, and fails if path already names something.
    if (::link(temp->name().c_str(), path.c_str()) != 0) {
        return errno == EEXIST ? Created::kExists : Created::kFailed;
    }
    temp.reset();  // drop the temporary name; the content lives on under path
    SyncDirectoryOf(path);
    return Created::kCreated;
}

ClaimedFile::~ClaimedFile() {
    if (fd_ >= 0)
        ::close(fd_);  // closing drops the claim
}

ClaimedFile::Status ClaimedFile::Claim(const std::string& path) {
    for (int attempt = 0; attempt < kMaxLockAttempts; ++attempt) {
        Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() < 0)
            return errno == ENOENT ? Status::kMissing : Status::kFailed;
        struct stat held {};
        if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode))
            return Status::kFailed;
        if (!TakeClaim(fd.get()))
            return errno == EAGAIN || errno == EACCES ? Status::kTaken : Status::kFailed;
        // A transfer that began before the claim ends first; one that replaced the file meanwhile
        // means the claim is on an old inode: claim the new one.
        const Held locked = LockHeld(fd.get(), held, path);
        if (locked == Held::kFailed)
            return Status::kFailed;
        if (locked == Held::kReplaced)
            continue;
        RemoveTemporariesOf(path);
        ::flock(fd.get(), LOCK_UN);  // from now on the claim alone keeps the others out
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd.release();
        path_ = path;
        ownership_ = KeptFrom(held);
        return Status::kClaimed;
    }
    return Status::kFailed;
}

std::optional<std::string> ClaimedFile::Read(std::size_t maxBytes) const {
    return ReadWhole(fd_, maxBytes);
}

bool ClaimedFile::Replace(std::string_view content) {
    if (fd_ < 0)
        return false;
    std::optional<TempFile> temp;
    Fd fd = WriteTemp(path_, content, OwnershipOf(ownership_), temp);
    if (fd.get() < 0 || !TakeClaim(fd.get()))
        return false;
    if (::rename(temp->name().c_str(), path_.c_str()) != 0)
        return false;
    temp->Keep();
    ::close(fd_);
    fd_ = fd.release();
    SyncDirectoryOf(path_);
    return true;
}

}  // namespace tokendev::token

#else  // _WIN32

#include <windows.h>

#include <algorithm>

namespace tokendev::token {
namespace {

class WinHandle {
  public:
    explicit WinHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~WinHandle() {
        if (handle_ != INVALID_HANDLE_VALUE)
            CloseHandle(handle_);
    }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
    HANDLE release() {
        const HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }
    // Closes now and reports whether close succeeded.
    bool Close() {
        const HANDLE handle = release();
        return handle == INVALID_HANDLE_VALUE || CloseHandle(handle) != 0;
    }

  private:
    HANDLE handle_;
};

// Removes a temporary file unless the move that publishes it has happened.
class TempFile {
  public:
    explicit TempFile(std::string name) : name_(std::move(name)) {}
    ~TempFile() {
        if (!name_.empty())
            DeleteFileA(name_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& name() const { return name_; }
    void Keep() { name_.clear(); }

  private:
    std::string name_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

std::string LockFileOf(const std::string& path) {
    return path + ".lock";
}

std::string DirectoryOf(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    if (separator == std::string::npos) {
        // "C:name" lives in the current directory of drive C.
        return path.size() >= 2 && path[1] == ':' ? path.substr(0, 2) : ".";
    }
    if (separator == 0 || (separator == 2 && path[1] == ':'))
        return path.substr(0, separator + 1);
    return path.substr(0, separator);
}

enum class Kind { kFile, kMissing, kOther };

// What path names now: a file, nothing, or anything else (a folder, or something whose
// attributes cannot be read). Asked without opening it: a file that is open anywhere cannot be
// replaced, and waiters ask while the holder replaces. Devices and pipes pass here and fail at
// the read.
Kind KindOf(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Kind::kMissing
                                                                              : Kind::kOther;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Kind::kOther : Kind::kFile;
}

bool WriteAll(HANDLE file, std::string_view content) {
    while (!content.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1 << 20));
        DWORD written = 0;
        if (WriteFile(file, content.data(), chunk, &written, nullptr) == 0 || written == 0) {
            return false;
        }
        content.remove_prefix(written);
    }
    return true;
}

// Writes content into a new file beside path and flushes it; the file is removed again unless
// the caller keeps it.
bool WriteTemp(const std::string& path, std::string_view content, std::optional<TempFile>& temp) {
    char name[MAX_PATH];
    // Creates an empty file under a name nobody else holds.
    if (GetTempFileNameA(DirectoryOf(path).c_str(), "tok", 0, name) == 0)
        return false;
    temp.emplace(std::string(name));
    WinHandle file(CreateFileA(name, GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid())
        return false;
    return WriteAll(file.get(), content) && FlushFileBuffers(file.get()) != 0 && file.Close();
}

}  // namespace

LockedFile::~LockedFile() {
    Unlock();
}

void LockedFile::Unlock() {
    if (handle_ == -1)
        return;
    const auto lock = reinterpret_cast<HANDLE>(handle_);
    OVERLAPPED whole{};
    UnlockFileEx(lock, 0, MAXDWORD, MAXDWORD, &whole);
    CloseHandle(lock);
    handle_ = -1;
}

LockedFile::Status LockedFile::Lock(const std::string& path) {
    Unlock();
    // Nothing is created beside a path that names nothing (or sits in a missing directory).
    switch (KindOf(path)) {
        case Kind::kMissing:
            return Status::kMissing;
        case Kind::kOther:
            return Status::kFailed;
        case Kind::kFile:
            break;
    }
    WinHandle lock(CreateFileA(LockFileOf(path).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!lock.valid())
        return Status::kFailed;
    OVERLAPPED whole{};
    if (LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole) == 0) {
        return Status::kFailed;
    }
    handle_ = reinterpret_cast<std::intptr_t>(lock.release());
    path_ = path;
    // The file may have been removed or replaced by something else while we waited.
    switch (KindOf(path)) {
        case Kind::kFile:
            return Status::kLocked;
        case Kind::kMissing:
            Unlock();
            return Status::kMissing;
        case Kind::kOther:
            break;
    }
    Unlock();
    return Status::kFailed;
}

std::optional<std::string> LockedFile::Read(std::size_t maxBytes) const {
    if (handle_ == -1)
        return std::nullopt;
    WinHandle file(CreateFileA(path_.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK)
        return std::nullopt;
    std::string content;
    char chunk[4096];
    for (;;) {
        DWORD n = 0;
        if (ReadFile(file.get(), chunk, sizeof chunk, &n, nullptr) == 0)
            return std::nullopt;
        if (n == 0)
            return content;
        if (content.size() + n > maxBytes)
            return std::nullopt;
        content.append(chunk, n);
    }
}

bool LockedFile::Replace(std::string_view content) const {
    if (handle_ == -1)
        return false;
    std::optional<TempFile> temp;
    if (!WriteTemp(path_, content, temp))
        return false;
    if (MoveFileExA(temp->name().c_str(), path_.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        return false;
    }
    temp->Keep();
    return true;
}

LockedFile::Created LockedFile::CreateIfMissing(const std::string& path, std::string_view content) {
    std::optional<TempFile> temp;
    if (!WriteTemp(path, content, temp))
        return Created::kFailed;
    // Without MOVEFILE_REPLACE_EXISTING the move publishes the complete file under path, and
    // fails if path already names something.
    if (MoveFileExA(temp->name().c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = GetLastError();
        return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? Created::kExists
                                                                           : Created::kFailed;
    }
    temp->Keep();
    return Created::kCreated;
}

}  // namespace tokendev::token

#endif
