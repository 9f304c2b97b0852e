// SPDX-License-Identifier: MIT
#include "device_lock.h"

namespace tokendev {

DeviceLock::DeviceLock(Platform& platform)
    : platform_(platform), handle_(platform.OpenLock(kDeviceLockName)) {
    if (handle_ != kInvalidHandle)
        held_ = platform_.WaitLock(handle_);
}

DeviceLock::~DeviceLock() {
    if (handle_ == kInvalidHandle)
        return;
    if (held_)
        platform_.ReleaseLock(handle_);
    platform_.CloseLock(handle_);
}

}  // namespace tokendev
