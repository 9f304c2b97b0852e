// SPDX-License-Identifier: MIT
// Chooses the backend for one public call.
#pragma once

#include <memory>

#include "platform.h"

namespace tokendev {

// The environment variable that points the library at virtual tokens instead of real ones.
inline constexpr char kVirtualTokensVariable[] = "TOKENDEV_VIRTUAL";

// The virtual token backend when TOKENDEV_VIRTUAL is set (even to an empty list), else the
// machine's own HID backend. nullptr only if the backend could not be made.
std::unique_ptr<Platform> SelectPlatform() noexcept;

}  // namespace tokendev
