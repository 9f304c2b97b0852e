// SPDX-License-Identifier: MIT
#include "device_lock.h"

namespace tokendev {
namespace {

// Whether this thread holds the device lock now. The lock admits no re-entry: a second take by
// its holder (a report trace observer calling the library) would wait for ever, on the Windows
// semaphore as on the POSIX flock, so it is refused before the lock is even opened.
thread_local bool holdsDeviceLock = false;

}  // namespace

DeviceLock::DeviceLock(Platform& platform)
    : platform_(platform),
      handle_(holdsDeviceLock ? kInvalidHandle : platform.OpenLock(kDeviceLockName)) {
    if (handle_ == kInvalidHandle)
        return;
    held_ = platform_.WaitLock(handle_);
    holdsDeviceLock = held_;
    if (held_)
        TakeGlobal();
}

// Always after the session's lock, so that every program that takes both takes them in one order
// and none waits for the session lock while holding the global one.
void DeviceLock::TakeGlobal() {
    const Handle global = platform_.OpenGlobalLock(kDeviceLockName);
    if (global == kInvalidHandle)
        return;
    if (platform_.SameLock(handle_, global) || !platform_.WaitLock(global)) {
        platform_.CloseLock(global);
        return;
    }
    global_ = global;
}

DeviceLock::~DeviceLock() {
    if (handle_ == kInvalidHandle)
        return;
    if (global_ != kInvalidHandle) {
        platform_.ReleaseLock(global_);
        platform_.CloseLock(global_);
    }
    if (held_) {
        holdsDeviceLock = false;
        platform_.ReleaseLock(handle_);
    }
    platform_.CloseLock(handle_);
}

}  // namespace tokendev
