#include "password.h"

#include <cstring>
#include <string_view>

namespace tokendev {
namespace {
constexpr std::string_view kDigits = "0123456789ABCDEF";
}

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
        const auto digit = kDigits.find(static_cast<char>(byte));
        if (digit != std::string_view::npos)
            value += static_cast<std::uint32_t>(digit) * weight;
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
