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
    static SemaphoreHandle Open(const char* name);
    static bool Wait(SemaphoreHandle lock);
    static NamedSemaphores::WaitResult WaitFor(SemaphoreHandle lock,
                                               std::optional<std::chrono::milliseconds> limit);
    static void Release(SemaphoreHandle lock);
    static void Close(SemaphoreHandle lock);
    static SemaphoreHandle OpenGlobal(const char* name);
    // Whether it is the same object as an open session lock.
    static bool SameObject(SemaphoreHandle sessionLock, SemaphoreHandle globalLock);
};

class SystemNamedSemaphores final : public NamedSemaphores {
  public:
    SemaphoreHandle Open(const char* name) override { return SystemNamedLock::Open(name); }
    SemaphoreHandle OpenGlobal(const char* name) override {
        return SystemNamedLock::OpenGlobal(name);
    }
    bool SameObject(SemaphoreHandle sessionLock, SemaphoreHandle globalLock) override {
        return SystemNamedLock::SameObject(sessionLock, globalLock);
    }
    WaitResult Wait(SemaphoreHandle lock, std::optional<std::chrono::milliseconds> limit) override {
        return SystemNamedLock::WaitFor(lock, limit);
    }
    void Release(SemaphoreHandle lock) override { SystemNamedLock::Release(lock); }
    void Close(SemaphoreHandle lock) override { SystemNamedLock::Close(lock); }
};

// The device lock of every Windows backend: "ex_sim" of the session, then its global twin.
LockOpening OpenSystemNamedLock();
#endif

}  // namespace tokendev
