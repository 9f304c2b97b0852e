// SPDX-License-Identifier: MIT
// Finding the token among the machine's HID interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "common/token_identity.h"
#include "platform.h"

namespace tokendev {

// A device path buffer: at most 259 bytes and the terminating NUL.
inline constexpr std::size_t kDevicePathSize = 260;

// Walks the present HID interfaces in the platform's order, counting tokens in counter, and
// copies the path of the n-th token into path. True when found (counter == n); on false path is
// unchanged and counter has grown by the tokens passed over.
//
// Interfaces that cannot be probed, whose attributes cannot be read or that are not tokens are
// not counted. An interface whose path does not fit the buffer is skipped and not counted. A
// failing detail query, or a detail size smaller than the record's fixed part, ends the search.
bool FindDevicePath(Platform& platform, std::int32_t n, std::int32_t& counter,
                    std::span<char, kDevicePathSize> path);

// The walk itself, with the rules above: calls visit with each token's path (NUL-terminated,
// fitting the buffer) in listing order, while the probe of that token is still open, until visit
// returns true (true then) or the walk ends (false). FindDevicePath and the listing of every
// token are both this one walk.
using TokenVisitor = bool (*)(void* context, const char* path);
bool WalkTokens(Platform& platform, TokenVisitor visit, void* context);

template <typename Visit>
bool WalkTokens(Platform& platform, Visit&& visit) {
    using Callable = std::remove_reference_t<Visit>;
    return WalkTokens(
        platform,
        [](void* context, const char* path) { return (*static_cast<Callable*>(context))(path); },
        static_cast<void*>(&visit));
}

}  // namespace tokendev
