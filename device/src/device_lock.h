// SPDX-License-Identifier: MIT
// The device lock: one login-wide slot named "ex_sim" that every public operation holds for its
// whole run, so no two operations of any thread or process interleave their commands.
#pragma once

#include "platform.h"
#include "tokendev/tokendev.h"

namespace tokendev {

inline constexpr char kDeviceLockName[] = "ex_sim";

// Opens the lock and waits for it, without time limit; releases and closes it when destroyed.
// Where the platform has a machine-wide twin of the lock (Windows: "Global\ex_sim", which
// services take), that is taken next and released first; when it cannot be opened or taken the
// session's lock alone is held, as programs without the twin hold it.
// It admits no re-entry: taken by a thread that already holds it, it is not held (nothing is
// opened or waited for), so the operation fails at once instead of waiting for ever.
class DeviceLock {
  public:
    explicit DeviceLock(Platform& platform);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    bool held() const { return held_; }

  private:
    void TakeGlobal();

    Platform& platform_;
    Handle handle_;
    Handle global_ = kInvalidHandle;  // held whenever valid
    bool held_ = false;
};

// Runs body under the lock and returns its status; StatusLockUnavailable, without running body,
// when the lock can be neither opened nor taken, or this thread holds it already.
template <typename Body>
StatusCode WithDeviceLock(Platform& platform, Body&& body) {
    DeviceLock lock(platform);
    if (!lock.held())
        return StatusLockUnavailable;
    return body();
}

}  // namespace tokendev
