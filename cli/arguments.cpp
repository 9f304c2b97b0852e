// SPDX-License-Identifier: MIT
#include "arguments.h"

#include <cstring>

#include "exit_codes.h"

namespace tokenctl {
namespace {

// Gives 0..15 for a hex digit in either case and -1 for anything else; callers reject on a
// negative result or compare it against the base, so 'a' (10) fails in base 10 because 10 >= base.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr char kLowerDigits[] = "0123456789abcdef";
constexpr char kUpperDigits[] = "0123456789ABCDEF";

}  // namespace

bool ShowableWord(std::string_view text) {
    // Thirty-two characters is the ceiling; at least one letter must appear, so "-", "__" or "--"
    // alone are not showable words.
    if (text.empty() || text.size() > 32) {
        return false;
    }
    bool letters = false;
    for (char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            letters = true;
        } else if (c >= '0' && c <= '9') {
            // Hex digits mixed with letters are how a password looks.
            return false;
        } else if (c != '-' && c != '_') {
            return false;
        }
    }
    return letters;
}

bool ShowableValue(std::string_view text) {
    if (ShowableWord(text)) {
        return true;
    }
    // The fallback admits only text of 1 to 7 characters, so "-12" or "0x1f0" is repeated, but
    // "12345678" is not: it has 8 characters and ShowableWord rejects its digits.
    if (text.empty() || text.size() >= 8) {
        return false;
    }
    for (char c : text) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == '_';
        if (!plain) {
            return false;
        }
    }
    return true;
}

namespace {

// "address 'x'" when the text may be repeated, else "address" and a note at the end.
std::string Named(std::string_view what, std::string_view text) {
    // The quoted text and the trailing note from Hidden depend on the same test, so an error
    // either names the value or says it is not shown, never both.
    return ShowableValue(text) ? std::string(what) + " '" + std::string(text) + "'"
                               : std::string(what);
}

std::string Hidden(std::string_view text) {
    return ShowableValue(text) ? "" : " (the value is not shown)";
}

}  // namespace

long long ParseInteger(std::string_view text, long long min, long long max, std::string_view what) {
    // Text that could be a password given where a number belongs is not repeated: it must not
    // end up in a terminal log.
    const auto fail = [&](const std::string& why) {
        return CliError(ExitCode::kUsage, Named(what, text) + " " + why + Hidden(text));
    };
    std::string_view digits = text;
    bool negative = false;
    // The sign is taken before the 0x prefix, so "-0x10" gives -16 and "0x-10" is rejected at its
    // '-'.
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
        negative = digits[0] == '-';
        digits.remove_prefix(1);
    }
    int base = 10;
    // The prefix needs at least one digit after it; "0x" alone keeps base 10 and then fails on
    // 'x'.
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    if (digits.empty()) {
        throw fail("is not a decimal or 0x hexadecimal number");
    }
    // Accumulate in a wide type and stop as soon as the value leaves every sane range, so a long
    // string of digits cannot overflow.
    long long value = 0;
    for (char c : digits) {
        const int digit = HexDigit(c);
        if (digit < 0 || digit >= base) {
            throw fail("is not a decimal or 0x hexadecimal number");
        }
        value = value * base + digit;
        // The cap of 2^40 is checked after every digit, so the next step is at most 2^40 * 16 +
        // 15, far inside long long; any text whose magnitude passes 2^40 is "out of range"
        // whatever min and max are.
        if (value > (1LL << 40)) {
            throw fail("is out of range");
        }
    }
    if (negative) {
        // Negation comes after the cap, so the result lies within -2^40..2^40 before the min/max
        // test.
        value = -value;
    }
    if (value < min || value > max) {
        throw fail("must be within " + std::to_string(min) + ".." + std::to_string(max));
    }
    return static_cast<long>(value);
}

long ParseCount(std::string_view text, long max, std::string_view what) {
    long value = 0;
    // Empty text counts as no digits; a sign or any other non-digit also ends the loop and fails.
    bool digits = !text.empty();
    for (char c : text) {
        if (c < '0' || c > '9') {
            digits = false;
            break;
        }
        value = value * 10 + (c - '0');
        // The scan stops at the first prefix above max, and the same error follows whether or not
        // later characters are digits.
        if (value > max) {
            break;
        }
    }
    if (!digits || value > max) {
        throw CliError(ExitCode::kUsage,
                       std::string(what) + " takes a whole number from 0 to " +
                           std::to_string(max) +
                           (ShowableValue(text) ? ", not '" + std::string(text) + "'"
                                                : std::string(" (the value is not shown)")));
    }
    return value;
}

std::vector<std::uint8_t> ParseHexBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    // Holds the first digit of a byte still waiting for its second, -1 when none is pending;
    // "de:ad" gives {0xde, 0xad}, while "d e" fails because a separator arrives with high set.
    int high = -1;
    for (char c : text) {
        if (IsBlank(c) || c == ':' || c == ',') {
            if (high >= 0) {
                throw CliError(ExitCode::kUsage, "hex data: a byte needs two hex digits");
            }
            continue;
        }
        const int digit = HexDigit(c);
        if (digit < 0) {
            throw CliError(ExitCode::kUsage,
                           std::string("hex data: '") + c + "' is not a hex digit");
        }
        if (high < 0) {
            high = digit;
        } else {
            bytes.push_back(static_cast<std::uint8_t>(high * 16 + digit));
            high = -1;
        }
    }
    if (high >= 0) {
        throw CliError(ExitCode::kUsage, "hex data: a byte needs two hex digits");
    }
    return bytes;
}

std::pair<std::uint32_t, std::uint32_t> ParseIdentity(std::string_view text,
                                                      std::string_view what) {
    std::vector<std::uint8_t> bytes;
    // Any ParseHexBytes error is replaced by the single 8-byte message below, so the identity's
    // text is never repeated in the error.
    try {
        bytes = ParseHexBytes(text);
    } catch (const CliError&) {
        bytes.clear();
    }
    if (bytes.size() != 8) {
        throw CliError(ExitCode::kUsage,
                       std::string(what) + " must be 8 bytes in hex, e.g. \"544B0001 00000001\"");
    }
    // Each group of four bytes is read big-endian: "544B0001" gives 0x544B0001 for the first
    // number.
    const auto half = [&](std::size_t from) {
        return static_cast<std::uint32_t>(bytes[from]) << 24 |
               static_cast<std::uint32_t>(bytes[from + 1]) << 16 |
               static_cast<std::uint32_t>(bytes[from + 2]) << 8 | bytes[from + 3];
    };
    return {half(0), half(4)};
}

std::string HexString(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        text += kLowerDigits[b >> 4];
        text += kLowerDigits[b & 0x0F];
    }
    return text;
}

std::string HexDump(std::span<const std::uint8_t> bytes, long firstAddress) {
    std::string text;
    for (std::size_t line = 0; line < bytes.size(); line += 16) {
        // Addresses are masked to 16 bits for the label, so 0x101f0 prints as "0x01f0"; the label
        // needs 8 of its 16 chars.
        const long address = firstAddress + static_cast<long>(line);
        char label[16];
        std::snprintf(label, sizeof label, "0x%04lx ",
                      static_cast<unsigned long>(address) & 0xFFFF);
        text += label;
        std::string ascii;
        // A short last line is padded with three spaces per missing byte so its ASCII column lines
        // up with full lines; bytes outside 0x20..0x7E show as '.'.
        for (std::size_t i = line; i < line + 16; ++i) {
            if (i < bytes.size()) {
                text += ' ';
                text += kLowerDigits[bytes[i] >> 4];
                text += kLowerDigits[bytes[i] & 0x0F];
                ascii += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
            } else {
                text += "   ";
            }
        }
        text += "  |" + ascii + "|\n";
    }
    return text;
}

// first_ gets bytes 0..3 and second_ bytes 4..7 as upper-case hex; index 8 of each array stays
// zero from its initializer and ends the string.
Password::Password(const Bytes& bytes) {
    for (int i = 0; i < 4; ++i) {
        first_[2 * i] = kUpperDigits[bytes[i] >> 4];
        first_[2 * i + 1] = kUpperDigits[bytes[i] & 0x0F];
        second_[2 * i] = kUpperDigits[bytes[4 + i] >> 4];
        second_[2 * i + 1] = kUpperDigits[bytes[4 + i] & 0x0F];
    }
}

Password::~Password() {
    WipeMemory(first_.data(), first_.size());
    WipeMemory(second_.data(), second_.size());
}

// Decodes the stored digits back into bytes, which is what operator== compares.
Password::Bytes Password::bytes() const {
    Bytes out{};
    for (int i = 0; i < 4; ++i) {
        out[i] =
            static_cast<std::uint8_t>(HexDigit(first_[2 * i]) * 16 + HexDigit(first_[2 * i + 1]));
        out[4 + i] =
            static_cast<std::uint8_t>(HexDigit(second_[2 * i]) * 16 + HexDigit(second_[2 * i + 1]));
    }
    return out;
}

Password ParsePassword(std::string_view text) {
    // The message is built once and thrown by copy on every failure; it holds no character of the
    // input.
    const CliError malformed(ExitCode::kUsage,
                             "a password must be two groups of 8 hex digits "
                             "(\"XXXXXXXX XXXXXXXX\")");
    std::array<char, 16> digits{};
    std::size_t count = 0;
    bool blankInside = false;
    bool seenDigit = false;
    bool pendingBlank = false;
    for (char c : text) {
        // A blank counts as a separator only after a digit, so leading blanks are ignored, and
        // trailing blanks or a final newline leave pendingBlank set with no digit to act on it.
        if (IsBlank(c)) {
            pendingBlank = seenDigit;
            continue;
        }
        // A 17th digit is refused before it could be stored past the 16-element array.
        if (HexDigit(c) < 0 || count == digits.size()) {
            // The digits gathered so far are wiped before each throw so no part of the secret
            // stays on the stack.
            WipeMemory(digits.data(), digits.size());
            throw malformed;
        }
        if (pendingBlank) {
            // A blank may separate the two halves only.
            if (count != 8 || blankInside) {
                WipeMemory(digits.data(), digits.size());
                throw malformed;
            }
            blankInside = true;
            pendingBlank = false;
        }
        digits[count++] = c;
        seenDigit = true;
    }
    if (count != digits.size()) {
        WipeMemory(digits.data(), digits.size());
        throw malformed;
    }
    Password::Bytes bytes{};
    // Digit 2i is the high nibble and 2i+1 the low one of byte i.
    for (std::size_t i = 0; i < 8; ++i) {
        bytes[i] =
            static_cast<std::uint8_t>(HexDigit(digits[2 * i]) * 16 + HexDigit(digits[2 * i + 1]));
    }
    WipeMemory(digits.data(), digits.size());
    Password password(bytes);
    // The local bytes are wiped once the Password holds its digits; the returned object wipes its
    // own copy in its destructor.
    WipeMemory(bytes.data(), bytes.size());
    return password;
}

void WipeMemory(void* data, std::size_t size) {
    // Writing through a volatile pointer makes every store an observable side effect, so the
    // zeroing is kept even when the memory is not read again.
    volatile auto* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i) {
        p[i] = 0;
    }
}

}  // namespace tokenctl
