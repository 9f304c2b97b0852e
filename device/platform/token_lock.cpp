// SPDX-License-Identifier: MIT
#include "token_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "common/virtual_token_list.h"

namespace tokendev {
namespace {

// What the openers below answer for a token that is not there.
constexpr int kAbsent = -2;

// A node that does not open is no token.
int OpenNode(const char* path) {
    const int fd = ::open(path, O_RDWR | O_CLOEXEC | O_NOCTTY);
    return fd < 0 ? kAbsent : fd;
}

// The file beside a virtual token's state: the state file is replaced by a rename at every
// change, so it cannot carry a lock that lasts a whole operation itself. kAbsent when the state
// file is; -1 when it is there but its lock file cannot be had.

int OpenBesideStateFile(const char* statePath) {
    struct stat state {};
    if (::stat(statePath, &state) != 0 || !S_ISREG(state.st_mode))
        return kAbsent;
    const std::string path = VirtualTokenLockPath(statePath);
    const int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
        // Whoever may use the state file may use its lock, whatever the umask.
        ::fchmod(fd, state.st_mode & 0666);
        return fd;
    }
    fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == EACCES)
        fd = ::open(path.c_str(), (flags & ~O_RDWR) | O_RDONLY);
    return fd < 0 ? -1 : fd;
}

}  // namespace

Handle TokenLocks::Open(const char* path) {
    if (path == nullptr)
        return kTokenAbsent;
    for (const auto& [openPath, fd] : open_) {
        if (openPath == path)
            return fd.get();
    }
    const int opened = kind_ == Kind::kNode ? OpenNode(path) : OpenBesideStateFile(path);
    if (opened == kAbsent)
        return kTokenAbsent;
    if (opened < 0)
        return kInvalidHandle;
    UniqueFd fd(opened);
    const Handle handle = fd.get();
    open_.emplace_back(path, std::move(fd));
    return handle;
}

bool TokenLocks::Wait(Handle lock) {
    if (lock < 0)
        return false;
    int rc;
    do {
        rc = ::flock(static_cast<int>(lock), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

void TokenLocks::Release(Handle lock) {
    if (lock >= 0)
        ::flock(static_cast<int>(lock), LOCK_UN);
}

}  // namespace tokendev
