// SPDX-License-Identifier: MIT
// The device lock where sessions have object namespaces of their own (Windows): the session's
// "ex_sim", which every program of the login takes, then its machine-wide twin "Global\ex_sim",
// which services in session 0 take, so that they and desktop programs exclude each other too.
// To the core it is one lock object of the seam.
//
// The rules, in this order:
// - The session lock first, waited for without limit; the global one only once it is held, and
//   released first, so every program that takes both takes them in one order and none waits for
//   the session lock while holding the global one.
// - Where both names reach one object (a service's session is the global namespace), it is taken
//   once: a second wait on its one slot would never return.
// - A global lock that cannot be opened or taken leaves the session lock alone held, as programs
//   that never knew the global name hold it.
// - A wait for the global lock ends after a bound, and the operation goes on under the session
//   lock alone. The global object must grant wait and release to every user and service that
//   uses tokens, so any of them could take it and never give it back; waited for without limit
//   while the session lock is held, that one holder would stop every session's operations on
//   every token. The bound keeps one session's work going in that case; what it gives up is the
//   exclusion from a service that really holds the global lock that long, which no operation
//   of ours does (docs/library.md).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform.h"

namespace tokendev {

// How long a wait for the global lock lasts before the operation goes on under the session lock
// alone. No operation of ours holds the lock for more than a fraction of this (the longest, a
// whole-area read through the slowest transport, stays well under a second); a holder ten times
// past that is stuck or hostile, not busy, while a caller stopped much longer looks hung to the
// person at the window.
inline constexpr std::chrono::milliseconds kGlobalLockBound{10'000};

// A handle of the system's named semaphores.
using SemaphoreHandle = std::intptr_t;
inline constexpr SemaphoreHandle kNoSemaphore = -1;

// What the composition needs of the system's named semaphores.
class NamedSemaphores {
  public:
    virtual ~NamedSemaphores() = default;
    // The lock of this name in the session's namespace, made with one free slot when missing;
    // kNoSemaphore on failure.
    virtual SemaphoreHandle Open(const char* name) = 0;
    // Its machine-wide twin; kNoSemaphore where there is none or it cannot be opened.
    virtual SemaphoreHandle OpenGlobal(const char* name) = 0;
    // True when the two open handles reach one object.
    virtual bool SameObject(SemaphoreHandle sessionLock, SemaphoreHandle globalLock) = 0;
    enum class WaitResult { Taken, TimedOut, Failed };
    // Waits for the slot and takes it; without limit when limit is nullopt.
    virtual WaitResult Wait(SemaphoreHandle lock,
                            std::optional<std::chrono::milliseconds> limit) = 0;
    virtual void Release(SemaphoreHandle lock) = 0;
    virtual void Close(SemaphoreHandle lock) = 0;
};

// The pair as one lock: the session lock is opened when it is made (opened() says whether it
// could be), taken with Take, and released and closed, after the global one, when it goes.
class SessionThenGlobalLock final : public Lock {
  public:
    SessionThenGlobalLock(NamedSemaphores& semaphores, const char* name,
                          std::chrono::milliseconds globalBound)
        : semaphores_(semaphores),
          name_(name),
          globalBound_(globalBound),
          session_(semaphores_.Open(name)) {}
    ~SessionThenGlobalLock() override {
        if (global_ != kNoSemaphore) {
            semaphores_.Release(global_);
            semaphores_.Close(global_);
        }
        if (session_ == kNoSemaphore)
            return;
        if (taken_)
            semaphores_.Release(session_);
        semaphores_.Close(session_);
    }
    SessionThenGlobalLock(const SessionThenGlobalLock&) = delete;
    SessionThenGlobalLock& operator=(const SessionThenGlobalLock&) = delete;

    bool opened() const { return session_ != kNoSemaphore; }

    // The session lock, without limit; then the global one, within the bound, where it can be
    // had. False only when the session lock cannot be taken.
    bool Take() override {
        if (session_ == kNoSemaphore || taken_ ||
            semaphores_.Wait(session_, std::nullopt) != NamedSemaphores::WaitResult::Taken)
            return false;
        taken_ = true;
        const SemaphoreHandle global = semaphores_.OpenGlobal(name_.c_str());
        if (global == kNoSemaphore)
            return true;
        if (semaphores_.SameObject(session_, global) ||
            semaphores_.Wait(global, globalBound_) != NamedSemaphores::WaitResult::Taken) {
            semaphores_.Close(global);
            return true;
        }
        global_ = global;
        return true;
    }

  private:
    NamedSemaphores& semaphores_;
    std::string name_;
    std::chrono::milliseconds globalBound_;
    SemaphoreHandle session_;
    SemaphoreHandle global_ = kNoSemaphore;  // held when set
    bool taken_ = false;
};

}  // namespace tokendev
