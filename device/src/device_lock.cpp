// SPDX-License-Identifier: MIT
#include "device_lock.h"

#include <utility>

namespace tokendev {
namespace {

// Whether this thread holds a device lock now. The lock admits no re-entry: a second take by its
// holder (a report trace observer calling the library) would wait for ever, on the Windows
// semaphore as on a node's flock (another open of the node is another open file description), so
// it is refused before anything is opened.
thread_local bool holdsDeviceLock = false;

}  // namespace

DeviceLock::DeviceLock(Platform& platform, const char* path) : path_(path) {
    if (holdsDeviceLock)
        return;
    if (!platform.LocksEachToken()) {
        Take(platform.OpenLock(path));
        return;
    }
    // Where the token's lock is its device node, opening the lock opens the device. A token that
    // is not there leaves nothing to lock: the operation runs unlocked, so that each command checks
    // its own arguments first (they come before anything is opened), and then fails at its open
    // step, which opens only a token this call has locked (StatusNoDevice).
    if (IsEmptyPath(path)) {
        std::int32_t counter = 0;
        if (!FindDevicePath(platform, 0, counter, firstToken_)) {
            status_ = StatusOk;  // its commands find the path empty: no first token
            path_ = nullptr;
            return;
        }
        path_ = firstToken_.data();
    } else if (!FitsPathBuffer(path)) {
        status_ = StatusOk;  // its commands refuse the path as no device path
        return;
    }
    LockOpening opening = platform.OpenLock(path_);
    if (opening.result == LockOpening::Result::kNoToken) {
        status_ = StatusOk;
        return;
    }
    Take(std::move(opening));
}

DeviceLock::DeviceLock(Platform& platform, Search) : path_(nullptr) {
    if (holdsDeviceLock)
        return;
    // The search sends nothing to any token; with a lock per token it takes none (LocateDevice).
    if (platform.LocksEachToken()) {
        status_ = StatusOk;
        return;
    }
    Take(platform.OpenLock(nullptr));
}

void DeviceLock::Take(LockOpening opening) {
    if (opening.result != LockOpening::Result::kOpened || !opening.lock)
        return;
    lock_ = std::move(opening.lock);
    if (lock_->Take()) {
        status_ = StatusOk;
        holdsDeviceLock = true;
    }
}

DeviceLock::~DeviceLock() {
    if (lock_ && status_ == StatusOk)
        holdsDeviceLock = false;
}

}  // namespace tokendev
