// SPDX-License-Identifier: MIT
// The login-wide lock on POSIX systems: an flock on a private lock file (see posix_flock_lock.h).
// A POSIX named semaphore would stay taken for ever when its holder crashes; an flock, like the
// Windows semaphore, goes away with its last handle. Every Open is a fresh open of the file, so
// threads of one process exclude each other as separate processes do.
#include "posix_flock_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends.h"
#include "unique_fd.h"

namespace tokendev {
namespace posix_lock {
namespace {

// A trailing slash would make the open follow a symlink in the last component.
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Opens path as a directory, never through a symlink in its last component, and checks on the
// open descriptor (so nothing can be swapped in between) that it is the user's own directory
// with no group or other access. -1 when it does not qualify.
int OpenPrivateDirectory(const std::string& path) {
    UniqueFd dir(::open(WithoutTrailingSlashes(path).c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return -1;
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return -1;
    return dir.release();
}

bool IsPrivateDirectory(const std::string& path) {
    const UniqueFd dir(OpenPrivateDirectory(path));
    return dir.get() >= 0;
}

// A plain file name: not empty, no slash, not a dot entry.
bool IsPlainName(const char* name) {
    return name != nullptr && name[0] != '\0' && std::strchr(name, '/') == nullptr &&
           std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

}  // namespace

std::optional<std::string> LockDirectory(const char* runtimeDir, const std::string& fallback) {
    if (runtimeDir != nullptr && runtimeDir[0] == '/' && IsPrivateDirectory(runtimeDir))
        return std::string(runtimeDir);
    // mkdir never follows a symlink; an existing entry of any kind is judged by the check.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST)
        return std::nullopt;
    if (IsPrivateDirectory(fallback))
        return fallback;
    return std::nullopt;
}

Handle OpenLockFile(const std::string& directory, const char* name) {
    if (!IsPlainName(name))
        return kInvalidHandle;
    const UniqueFd dir(OpenPrivateDirectory(directory));
    if (dir.get() < 0)
        return kInvalidHandle;
    UniqueFd file(
        ::openat(dir.get(), name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
    if (file.get() < 0)
        return kInvalidHandle;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return kInvalidHandle;
    return file.release();
}

}  // namespace posix_lock

Handle SystemNamedLock::Open(const char* name) {
    const std::string fallback = "/tmp/tokendev-" + std::to_string(::geteuid());
    const auto directory = posix_lock::LockDirectory(std::getenv("XDG_RUNTIME_DIR"), fallback);
    if (!directory)
        return kInvalidHandle;
    return posix_lock::OpenLockFile(*directory, name);
}

bool SystemNamedLock::Wait(Handle lock) {
    if (lock < 0)
        return false;
    int rc;
    do {
        rc = ::flock(static_cast<int>(lock), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void SystemNamedLock::Release(Handle lock) {
    if (lock >= 0)
        ::flock(static_cast<int>(lock), LOCK_UN);
}

void SystemNamedLock::Close(Handle lock) {
    if (lock >= 0)
        ::close(static_cast<int>(lock));
}

}  // namespace tokendev
