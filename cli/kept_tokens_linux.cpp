// SPDX-License-Identifier: MIT
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <mutex>

#include "kept_tokens.h"

namespace tokenctl {
namespace {

// The process's keeper while one exists, and its descriptors: guarded by keeperMutex.
std::mutex keeperMutex;
KeptTokens* keeper = nullptr;

// Whether a kept descriptor still reaches a device: hidraw reports hang-up and an error on every
// descriptor of a device that went away.
bool StillAttached(const tokendev::UniqueFd& fd) {
    pollfd ready{fd.get(), 0, 0};
    return ::poll(&ready, 1, 0) == 0 || (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

// The node opened as `tokenctl hold` opens it, or -1 when it is no device node.
tokendev::UniqueFd OpenReadOnly(const std::string& path) {
    tokendev::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return tokendev::UniqueFd(-1);
    }
    return fd;
}

}  // namespace

KeptTokens::KeptTokens() {
    const std::lock_guard<std::mutex> lock(keeperMutex);
    if (keeper == nullptr) {
        keeper = this;
    }
}

KeptTokens::~KeptTokens() {
    const std::lock_guard<std::mutex> lock(keeperMutex);
    if (keeper == this) {
        keeper = nullptr;
    }
    open_.clear();
}

std::size_t KeptTokens::size() const {
    const std::lock_guard<std::mutex> lock(keeperMutex);
    return open_.size();
}

void KeepTokenOpen(const std::string& path) {
    if (path.empty()) {
        return;
    }
    {
        const std::lock_guard<std::mutex> lock(keeperMutex);
        if (keeper == nullptr) {
            return;
        }
        const auto kept = keeper->open_.find(path);
        if (kept != keeper->open_.end()) {
            if (StillAttached(kept->second)) {
                return;
            }
            keeper->open_.erase(kept);
        }
    }
    // The first open of a USB token is the one that sleeps: other threads need not wait for it.
    tokendev::UniqueFd fd = OpenReadOnly(path);
    const std::lock_guard<std::mutex> lock(keeperMutex);
    if (keeper != nullptr && fd.get() >= 0) {
        keeper->open_.try_emplace(path, std::move(fd));  // one kept already stays; this one goes
    }
}

void ReleaseToken(const std::string& path) {
    const std::lock_guard<std::mutex> lock(keeperMutex);
    if (keeper != nullptr) {
        keeper->open_.erase(path);
    }
}

}  // namespace tokenctl
