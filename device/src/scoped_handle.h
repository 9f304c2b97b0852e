// SPDX-License-Identifier: MIT
// Ownership of one seam handle: released through the given Platform call on every path.
#pragma once

#include "platform.h"

namespace tokendev {

template <void (Platform::*Release)(Handle)>
class ScopedHandle {
  public:
    ScopedHandle(Platform& platform, Handle handle) : platform_(platform), handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != kInvalidHandle)
            (platform_.*Release)(handle_);
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    bool valid() const { return handle_ != kInvalidHandle; }
    Handle get() const { return handle_; }

  private:
    Platform& platform_;
    Handle handle_;
};

using ScopedInterfaceList = ScopedHandle<&Platform::CloseInterfaceList>;
using ScopedDevice = ScopedHandle<&Platform::CloseDevice>;
using ScopedPreparsedData = ScopedHandle<&Platform::FreePreparsedData>;

}  // namespace tokendev
