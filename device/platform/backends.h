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
};
#endif

}  // namespace tokendev
