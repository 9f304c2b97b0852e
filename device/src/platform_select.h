// SPDX-License-Identifier: MIT
// Chooses the backend for one public call.
#pragma once

#include <memory>

#include "platform.h"

namespace tokendev {

// In builds with TOKENDEV_VIRTUAL_TOKENS, the virtual token backend when TOKENDEV_VIRTUAL is set
// (even to an empty list); else, and always in other builds, the machine's own HID backend.
// nullptr only if the backend could not be made.
std::unique_ptr<Platform> SelectPlatform() noexcept;

}  // namespace tokendev
