// SPDX-License-Identifier: MIT
#include "password.h"

#include <cstring>

namespace tokendev {
namespace {

// The value of an upper-case hexadecimal digit; any other byte counts as 0. Computed rather than
// looked up, since every byte of every password string of every command comes through here.
constexpr std::uint32_t DigitValue(unsigned char byte) noexcept {
    if (byte >= '0' && byte <= '9')
        return byte - '0';
    if (byte >= 'A' && byte <= 'F')
        return byte - 'A' + 10u;
    return 0;
}

}  // namespace

std::uint32_t ParseHex32(const char* text) noexcept {
    if (text == nullptr)
        return 0;
    std::uint32_t value = 0;
    std::uint32_t weight = 1;
    // From the last byte backwards; the weight wraps to 0 after eight bytes, so earlier bytes add
    // nothing and the walk can stop there.
    for (std::size_t i = std::strlen(text); i > 0 && weight != 0; --i) {
        auto byte = static_cast<unsigned char>(text[i - 1]);
        if (byte >= 0x40)
            byte &= static_cast<unsigned char>(~0x20u);  // a-f -> A-F
        value += DigitValue(byte) * weight;
        weight <<= 4;
    }
    return value;
}

AccessPassword PackPassword(std::uint32_t first, std::uint32_t second) noexcept {
    AccessPassword bytes{};
    for (int k = 0; k < 4; ++k) {
        bytes[static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(first >> (24 - 8 * k));
        bytes[static_cast<std::size_t>(4 + k)] = static_cast<std::uint8_t>(second >> (24 - 8 * k));
    }
    return bytes;
}

}  // namespace tokendev
