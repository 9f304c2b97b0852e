// SPDX-License-Identifier: MIT
// The backends under the platform seam, and the Windows named lock they share.
#pragma once

#include <memory>
#include <string_view>

#include "platform.h"

namespace tokendev {

// The machine's own HID interfaces: hidraw on Linux, SetupAPI/HID on Windows.
std::unique_ptr<Platform> MakeNativePlatform();

// Virtual tokens only: one token per state file in list, separated by ':' (';' on Windows),
// listed in that order.
std::unique_ptr<Platform> MakeVirtualPlatform(std::string_view list);

#if defined(_WIN32)
// The login-wide named lock of the Windows backends: a named semaphore. Handles follow the seam's
// lock calls one to one.
class SystemNamedLock {
  public:
    static Handle Open(const char* name);
    static bool Wait(Handle lock);
    static void Release(Handle lock);
    static void Close(Handle lock);
#if defined(_WIN32)
    // The machine-wide "Global\" twin of the lock, which services share with desktop programs,
    // and whether it is the same object as an open session lock.
    static Handle OpenGlobal(const char* name);
    static bool SameObject(Handle sessionLock, Handle globalLock);
#endif
};

// The seam's lock calls answered by the system named lock, as every Windows backend answers them.
template <typename Base>
class SystemNamedLockCalls : public Base {
  public:
    Handle OpenLock(const char* name) override { return SystemNamedLock::Open(name); }
    bool WaitLock(Handle lock) override { return SystemNamedLock::Wait(lock); }
    void ReleaseLock(Handle lock) override { SystemNamedLock::Release(lock); }
    void CloseLock(Handle lock) override { SystemNamedLock::Close(lock); }
    Handle OpenGlobalLock(const char* name) override { return SystemNamedLock::OpenGlobal(name); }
    bool SameLock(Handle sessionLock, Handle globalLock) override {
        return SystemNamedLock::SameObject(sessionLock, globalLock);
    }
};
#endif

}  // namespace tokendev
