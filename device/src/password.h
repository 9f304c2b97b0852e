// SPDX-License-Identifier: MIT
// Password strings: two strings of hexadecimal digits make one 8-byte password.
#pragma once

#include <array>
#include <cstdint>

namespace tokendev {

// The 8 password bytes carried in every memory command: bytes 0..3 from the first string, 4..7
// from the second, each half most significant byte first.
using AccessPassword = std::array<std::uint8_t, 8>;

// Reads a password string as a 32-bit number. Only the last 8 bytes count; letter case is folded;
// any byte that is not a hex digit counts as the digit 0 in its place. Null reads as empty (0).
std::uint32_t ParseHex32(const char* text) noexcept;

// Lays out two halves as the 8 bytes of a password, most significant byte first.
AccessPassword PackPassword(std::uint32_t first, std::uint32_t second) noexcept;

// The password given by two password strings.
inline AccessPassword PasswordFromStrings(const char* first, const char* second) noexcept {
    const std::uint32_t high = ParseHex32(first);
    const std::uint32_t low = ParseHex32(second);
    return PackPassword(high, low);
}

}  // namespace tokendev
