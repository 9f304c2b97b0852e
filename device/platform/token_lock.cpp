// SPDX-License-Identifier: MIT
#include "token_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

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

// The exclusive flock of one descriptor, taken without time limit and through signals.
class TokenLock final : public Lock {
  public:
    explicit TokenLock(int fd) : fd_(fd) {}
    ~TokenLock() override {
        if (taken_)
            ::flock(fd_, LOCK_UN);
    }
    TokenLock(const TokenLock&) = delete;
    TokenLock& operator=(const TokenLock&) = delete;

    // False when the file cannot be locked.
    bool Take() override {
        int rc;
        do {
            rc = ::flock(fd_, LOCK_EX);
        } while (rc != 0 && errno == EINTR);
        taken_ = rc == 0;
        return taken_;
    }

  private:
    int fd_;  // owned by the table
    bool taken_ = false;
};

}  // namespace

LockOpening TokenLocks::Open(const char* path) {
    if (path == nullptr)
        return {LockOpening::Result::kNoToken, nullptr};
    int locked = Locked(path);
    if (locked < 0) {
        const int opened = kind_ == Kind::kNode ? OpenNode(path) : OpenBesideStateFile(path);
        if (opened == kAbsent)
            return {LockOpening::Result::kNoToken, nullptr};
        if (opened < 0)
            return {LockOpening::Result::kFailed, nullptr};
        UniqueFd fd(opened);
        locked = fd.get();
        open_.emplace_back(path, std::move(fd));
    }
    return {LockOpening::Result::kOpened, std::make_unique<TokenLock>(locked)};
}

int TokenLocks::Locked(const char* path) const {
    if (path == nullptr)
        return -1;
    for (const auto& [openPath, fd] : open_) {
        if (openPath == path)
            return fd.get();
    }
    return -1;
}

}  // namespace tokendev
