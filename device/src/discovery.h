// SPDX-License-Identifier: MIT
// Finding the token among the machine's HID interfaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>

#include "common/token_identity.h"
#include "platform.h"

namespace tokendev {

// A device path buffer: at most 259 bytes and the terminating NUL.
inline constexpr std::size_t kDevicePathSize = 260;

// A null or empty path: the first token found.
inline bool IsEmptyPath(const char* path) {
    return path == nullptr || path[0] == '\0';
}

// Whether path ends within a device path buffer; a longer one is no device path.
inline bool FitsPathBuffer(const char* path) {
    return std::char_traits<char>::find(path, kDevicePathSize, '\0') != nullptr;
}

// Walks the present HID interfaces in the platform's order, counting tokens in counter, and
// copies the path of the n-th token into path. True when found (counter == n); on false path is
// unchanged and counter has grown by the tokens passed over.
//
// Interfaces that cannot be probed, whose attributes cannot be read or that are not tokens are
// not counted. An interface the list has no usable path for, or whose path does not fit the
// buffer, is skipped and not counted. A member that cannot be read ends the search.
bool FindDevicePath(Platform& platform, std::int32_t n, std::int32_t& counter,
                    std::span<char, kDevicePathSize> path);

// The walk itself, with the rules above: calls visit with each token's path (NUL-terminated,
// fitting the buffer) in listing order, after its probe, until visit returns true (true then) or
// the walk ends (false). FindDevicePath and the listing of every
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
