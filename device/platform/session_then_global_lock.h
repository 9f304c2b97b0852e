// SPDX-License-Identifier: MIT
// The device lock where sessions have object namespaces of their own (Windows): the session's
// "ex_sim", which every program of the login takes, then its machine-wide twin "Global\ex_sim",
// which services in session 0 take, so that they and desktop programs exclude each other too.
// To the core it is one lock behind the seam's four lock calls.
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
#include <optional>
#include <string>
#include <vector>

#include "platform.h"

namespace tokendev {

// How long a wait for the global lock lasts before the operation goes on under the session lock
// alone. No operation of ours holds the lock for more than a fraction of this (the longest, a
// whole-area read through the slowest transport, stays well under a second); a holder ten times
// past that is stuck or hostile, not busy, while a caller stopped much longer looks hung to the
// person at the window.
inline constexpr std::chrono::milliseconds kGlobalLockBound{10'000};

// What the composition needs of the system's named semaphores.
class NamedSemaphores {
  public:
    virtual ~NamedSemaphores() = default;
    // The lock of this name in the session's namespace, made with one free slot when missing;
    // kInvalidHandle on failure.
    virtual Handle Open(const char* name) = 0;
    // Its machine-wide twin; kInvalidHandle where there is none or it cannot be opened.
    virtual Handle OpenGlobal(const char* name) = 0;
    // True when the two open handles reach one object.
    virtual bool SameObject(Handle sessionLock, Handle globalLock) = 0;
    enum class WaitResult { Taken, TimedOut, Failed };
    // Waits for the slot and takes it; without limit when limit is nullopt.
    virtual WaitResult Wait(Handle lock, std::optional<std::chrono::milliseconds> limit) = 0;
    virtual void Release(Handle lock) = 0;
    virtual void Close(Handle lock) = 0;
};

class SessionThenGlobalLock {
  public:
    SessionThenGlobalLock(NamedSemaphores& semaphores, std::chrono::milliseconds globalBound)
        : semaphores_(semaphores), globalBound_(globalBound) {}

    // The session lock's handle stands for the pair.
    Handle Open(const char* name) {
        const Handle session = semaphores_.Open(name);
        if (session != kInvalidHandle)
            pairs_.push_back({session, name, kInvalidHandle});
        return session;
    }

    // The session lock, without limit; then the global one, within the bound, where it can be
    // had. False only when the session lock cannot be taken.
    bool Wait(Handle lock) {
        Pair* pair = Find(lock);
        if (pair == nullptr ||
            semaphores_.Wait(lock, std::nullopt) != NamedSemaphores::WaitResult::Taken)
            return false;
        const Handle global = semaphores_.OpenGlobal(pair->name.c_str());
        if (global == kInvalidHandle)
            return true;
        if (semaphores_.SameObject(lock, global) ||
            semaphores_.Wait(global, globalBound_) != NamedSemaphores::WaitResult::Taken) {
            semaphores_.Close(global);
            return true;
        }
        pair->heldGlobal = global;
        return true;
    }

    // The global lock (released and closed) first, then the session lock.
    void Release(Handle lock) {
        if (Pair* pair = Find(lock); pair != nullptr && pair->heldGlobal != kInvalidHandle) {
            semaphores_.Release(pair->heldGlobal);
            semaphores_.Close(pair->heldGlobal);
            pair->heldGlobal = kInvalidHandle;
        }
        semaphores_.Release(lock);
    }

    void Close(Handle lock) {
        if (Pair* pair = Find(lock); pair != nullptr && pair->heldGlobal != kInvalidHandle) {
            semaphores_.Release(pair->heldGlobal);
            semaphores_.Close(pair->heldGlobal);
        }
        std::erase_if(pairs_, [lock](const Pair& pair) { return pair.session == lock; });
        semaphores_.Close(lock);
    }

  private:
    struct Pair {
        Handle session;
        std::string name;
        Handle heldGlobal;  // kInvalidHandle unless held
    };

    Pair* Find(Handle lock) {
        for (Pair& pair : pairs_) {
            if (pair.session == lock)
                return &pair;
        }
        return nullptr;
    }

    NamedSemaphores& semaphores_;
    std::chrono::milliseconds globalBound_;
    std::vector<Pair> pairs_;
};

}  // namespace tokendev
