// SPDX-License-Identifier: MIT
// The backends under the platform seam, and the Windows named lock they share.
#pragma once

#include <memory>
#include <string_view>

#include "platform.h"
#if defined(_WIN32)
#include <chrono>
#include <optional>

#include "session_then_global_lock.h"
#endif

namespace tokendev {

// The machine's own HID interfaces: hidraw on Linux, SetupAPI/HID on Windows.
std::unique_ptr<Platform> MakeNativePlatform();

// Virtual tokens only: one token per state file in list, separated by ':' (';' on Windows),
// listed in that order.
std::unique_ptr<Platform> MakeVirtualPlatform(std::string_view list);

#if defined(_WIN32)
// The login-wide named lock of the Windows backends: a named semaphore, and its machine-wide
// "Global\" twin, which services share with desktop programs.
class SystemNamedLock {
  public:
    static Handle Open(const char* name);
    static bool Wait(Handle lock);
    static NamedSemaphores::WaitResult WaitFor(Handle lock,
                                               std::optional<std::chrono::milliseconds> limit);
    static void Release(Handle lock);
    static void Close(Handle lock);
    static Handle OpenGlobal(const char* name);
    // Whether it is the same object as an open session lock.
    static bool SameObject(Handle sessionLock, Handle globalLock);
};

class SystemNamedSemaphores final : public NamedSemaphores {
  public:
    Handle Open(const char* name) override { return SystemNamedLock::Open(name); }
    Handle OpenGlobal(const char* name) override { return SystemNamedLock::OpenGlobal(name); }
    bool SameObject(Handle sessionLock, Handle globalLock) override {
        return SystemNamedLock::SameObject(sessionLock, globalLock);
    }
    WaitResult Wait(Handle lock, std::optional<std::chrono::milliseconds> limit) override {
        return SystemNamedLock::WaitFor(lock, limit);
    }
    void Release(Handle lock) override { SystemNamedLock::Release(lock); }
    void Close(Handle lock) override { SystemNamedLock::Close(lock); }
};

// The seam's lock calls answered by the session lock and its global twin, as every Windows
// backend answers them.
template <typename Base>
class SystemNamedLockCalls : public Base {
  public:
    Handle OpenLock(const char* name) override { return lock_.Open(name); }
    bool WaitLock(Handle lock) override { return lock_.Wait(lock); }
    void ReleaseLock(Handle lock) override { lock_.Release(lock); }
    void CloseLock(Handle lock) override { lock_.Close(lock); }

  private:
    SystemNamedSemaphores semaphores_;
    SessionThenGlobalLock lock_{semaphores_, kGlobalLockBound};
};
#endif

}  // namespace tokendev
