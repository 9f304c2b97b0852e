// SPDX-License-Identifier: MIT
// The token's USB identity: the vendor and product numbers every HID interface of it reports.
#pragma once

#include <cstdint>

namespace tokendev {

inline constexpr std::uint16_t kTokenVendorId = 0x3689;
inline constexpr std::uint16_t kTokenProductId = 0x8762;

constexpr bool IsTokenIdentity(std::uint16_t vendor, std::uint16_t product) {
    return vendor == kTokenVendorId && product == kTokenProductId;
}

}  // namespace tokendev
