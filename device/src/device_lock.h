// SPDX-License-Identifier: MIT
// The device lock: every public operation holds it for its whole run, so no two operations of any
// thread or process interleave their commands on one token.
//
// Which lock that is depends on the backend (platform.h). With one named lock for all tokens
// ("ex_sim", the Windows semaphore) nothing else changes. With a lock per token (Linux: an flock
// on the token's own device node; virtual tokens: on a file beside the state file) the lock is
// shared by exactly the processes that can open the token, whatever their user, home or session,
// and operations on two different tokens run side by side.
//
// The empty path ("the first token found") with a lock per token: the operation looks the first
// token up once, before it takes the lock, locks that token, and sends all its commands to that
// token's path. So it never sends a command to a token whose lock it does not hold, and one
// operation never spreads over two tokens. On Linux each command's handle is a duplicate of the
// locked descriptor of the node (the hidraw backend), so a command cannot reach any other token,
// whatever the path names by the time it runs. Turned down: locking every attached token (in one
// fixed order) and re-resolving at each command, as a single lock allows: an operation on the
// first token would then wait for, and block, every other token of a production line, and a
// token attached mid-run would still be one whose lock it does not hold. The cost: a token
// attached mid-run in front of the locked one is not addressed until the next operation, and
// when the locked token goes, the next command fails (no device) instead of moving on to the
// token that is now first.
#pragma once

#include <array>
#include <memory>

#include "discovery.h"
#include "platform.h"
#include "tokendev/tokendev.h"

namespace tokendev {

// Opens the lock guarding path (any token for the named lock) and waits for it, without time
// limit; releases and closes it when destroyed. It admits no re-entry: taken by a thread that
// already holds a device lock, it is not held (nothing is opened or waited for), so the operation
// fails at once instead of waiting for ever.
// Where the platform has a machine-wide twin of the named lock (Windows: "Global\ex_sim", which
// services take), the backend's lock object takes it too (session_then_global_lock.h).
class DeviceLock {
  public:
    DeviceLock(Platform& platform, const char* path);
    // The lock of the search, which addresses no token.
    struct Search {};
    DeviceLock(Platform& platform, Search);
    ~DeviceLock();
    DeviceLock(const DeviceLock&) = delete;
    DeviceLock& operator=(const DeviceLock&) = delete;

    // StatusOk when the operation may run its commands: the lock is held, or, with a lock per
    // token, the token to lock is not there (no first token, or the path does not open or is no
    // device path), so there is nothing to lock and each command fails at its open step after
    // its own argument checks (StatusNoDevice). StatusLockUnavailable otherwise.
    StatusCode status() const { return status_; }
    // The path the operation's commands use: the caller's, or the first token's that was locked;
    // empty (null) when a lock per token found no first token.
    const char* path() const { return path_; }

  private:
    void Take(LockOpening opening);

    std::unique_ptr<Lock> lock_;  // released and closed once this thread no longer counts as holder
    StatusCode status_ = StatusLockUnavailable;
    const char* path_;
    std::array<char, kDevicePathSize> firstToken_;
};

// Runs body(path) under the lock of the operation's token and returns its status; without
// running body, the lock's own status when it is not held.
template <typename Body>
StatusCode WithDeviceLock(Platform& platform, const char* path, Body&& body) {
    DeviceLock lock(platform, path);
    if (lock.status() != StatusOk)
        return lock.status();
    return body(lock.path());
}

// The lock of an operation that addresses no token and sends nothing (the search): the named lock
// where there is one; with a lock per token, none (see LocateDevice). Re-entry is refused alike.
template <typename Body>
StatusCode WithSearchLock(Platform& platform, Body&& body) {
    DeviceLock lock(platform, DeviceLock::Search{});
    if (lock.status() != StatusOk)
        return lock.status();
    return body();
}

}  // namespace tokendev
