// SPDX-License-Identifier: MIT
#include "log_text.h"

namespace tokendev::emulator {

std::string EscapedForLog(std::string_view text) {
    constexpr char kDigits[] = "0123456789ABCDEF";
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Doubling the backslash keeps a real input "\x41" distinct from an escaped byte. Byte
        // 0x1B, for example, becomes "\x1B" from its high nibble 1 and its low nibble B.
        if (c == '\\') {
            escaped += "\\\\";
        } else if (byte >= 0x20 && byte <= 0x7E) {
            escaped += c;
        } else {
            escaped += "\\x";
            escaped += kDigits[byte >> 4];
            escaped += kDigits[byte & 0x0F];
        }
    }
    return escaped;
}

}  // namespace tokendev::emulator
