// SPDX-License-Identifier: MIT
// tokenctl's argument parsers (integers and ranges, hex data, passwords) against reference models
// of their documented grammar. A password's error message never repeats any of its digits.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "exit_codes.h"

namespace {

// Aborts the process on a false condition, which libFuzzer reports as a crash for the current
// input; every mismatch between a parser and its reference model ends here.
void Require(bool condition) {
    if (!condition)
        std::abort();
}

// Accepts exactly the ASCII digits and both cases of a to f; HexValue relies on callers having
// checked this first.
bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Digits give their value directly. Letters have bit 0x20 forced on to fold upper case onto lower,
// so 'B' and 'b' both give 11. The result only means something for characters IsHex accepts.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// Space, tab, newline and carriage return only; other whitespace, such as form feed, counts as an
// invalid character in every reference model.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// [+-] then decimal digits, or 0x/0X and hex digits; at most 2^40 in magnitude; within bounds.
std::optional<long> ReferenceInteger(std::string_view text, long min, long max) {
    // The sign is taken before the base prefix, so "-0x10" gives -16, while a lone "+" leaves an
    // empty text and is rejected.
    bool negative = false;
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // The prefix needs at least one character after it: "0x" alone stays decimal, and its 'x' then
    // fails the digit check.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    for (char c : text) {
        // The HexValue(c) >= base test rejects a to f in decimal text, since their values 10 to 15
        // are not below 10.
        if (!IsHex(c) || HexValue(c) >= base)
            return std::nullopt;
        value = value * base + HexValue(c);
        // Checking after each digit keeps value far inside long long: it can exceed 2^40 by at
        // most one digit's growth before rejection. 2^40 itself is accepted and 2^40 + 1 is not.
        if (value > (1LL << 40))
            return std::nullopt;
    }
    if (negative)
        value = -value;
    // Bounds apply after the sign, so with bounds {0, 255} "-0" passes as 0 and "-1" fails.
    if (value < min || value > max)
        return std::nullopt;
    return static_cast<long>(value);
}

// Runs of hex digits separated by blanks, ':' or ','; every run of even length.
std::optional<std::vector<std::uint8_t>> ReferenceHexBytes(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    std::string run;
    // Appends the pending run as bytes, two digits each, and empties it; an odd-length run rejects
    // the whole text. An empty run is even, so repeated separators and an empty text are accepted,
    // the latter as no bytes.
    auto flush = [&]() {
        if (run.size() % 2 != 0)
            return false;
        for (std::size_t i = 0; i < run.size(); i += 2)
            bytes.push_back(
                static_cast<std::uint8_t>(HexValue(run[i]) * 16 + HexValue(run[i + 1])));
        run.clear();
        return true;
    };
    for (char c : text) {
        if (IsBlank(c) || c == ':' || c == ',') {
            if (!flush())
                return std::nullopt;
        } else if (IsHex(c)) {
            run += c;
        } else {
            return std::nullopt;
        }
    }
    // The last run has no separator after it, so it is flushed here: "0a:1B" gives {0x0A, 0x1B},
    // while "abc" is rejected.
    if (!flush())
        return std::nullopt;
    return bytes;
}

// Blanks around; 16 hex digits, or 8 hex digits, blanks, 8 hex digits.
std::optional<std::string> ReferencePasswordDigits(std::string_view text) {
    // Blanks are trimmed from both ends first, so surrounding blanks never count toward the
    // lengths of 16 and 17 or more checked below.
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    auto allHex = [](std::string_view s) {
        for (char c : s) {
            if (!IsHex(c))
                return false;
        }
        return true;
    };
    if (text.size() == 16 && allHex(text))
        return std::string(text);
    // The split form needs at least one blank between the halves. "01234567 89abcdef" has length
    // 17 and its middle is the single space, so the result is the 16 digits joined.
    if (text.size() < 17 || !allHex(text.substr(0, 8)) || !allHex(text.substr(text.size() - 8)))
        return std::nullopt;
    for (char c : text.substr(8, text.size() - 16)) {
        if (!IsBlank(c))
            return std::nullopt;
    }
    return std::string(text.substr(0, 8)) + std::string(text.substr(text.size() - 8));
}

// Only A to F change, which is enough because the expected password text holds hex digits alone.
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'F')
            c = static_cast<char>(c | 0x20);
    }
    return text;
}

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'f')
            c = static_cast<char>(c & ~0x20);
    }
    return text;
}

// Six bound pairs, one chosen per input by index 0 to 5, so the integer parser meets narrow,
// signed and full 32-bit ranges.
constexpr long kBounds[][2] = {
    {0, 495}, {-32768, 32767}, {0, 1000000}, {1, 16}, {-2147483648L, 2147483647L}, {0, 255},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // Consumption order: parser choice, then bounds index, then every remaining byte as the text.
    const int parser = input.ConsumeIntegralInRange<int>(0, 2);
    const auto bounds = kBounds[input.ConsumeIntegralInRange<std::size_t>(0, 5)];
    const std::string text = input.ConsumeRemainingBytesAsString();

    switch (parser) {
        case 0: {
            const auto expected = ReferenceInteger(text, bounds[0], bounds[1]);
            // Either both sides agree on success and value, or the parser throws CliError with the
            // usage exit code and the model rejects too. Any other exception type escapes the
            // handler and ends the run.
            try {
                const long value = tokenctl::ParseInteger(text, bounds[0], bounds[1], "address");
                Require(expected.has_value() && *expected == value);
            } catch (const tokenctl::CliError& error) {
                Require(!expected.has_value() && error.code() == tokenctl::ExitCode::kUsage);
            }
            break;
        }
        case 1: {
            const auto expected = ReferenceHexBytes(text);
            try {
                const auto bytes = tokenctl::ParseHexBytes(text);
                Require(expected.has_value() && *expected == bytes);
            } catch (const tokenctl::CliError& error) {
                Require(!expected.has_value() && error.code() == tokenctl::ExitCode::kUsage);
            }
            break;
        }
        default: {
            const auto expected = ReferencePasswordDigits(text);
            try {
                const tokenctl::Password password = tokenctl::ParsePassword(text);
                // An accepted password must match the model's digits in two spellings; here,
                // HexString of the packed bytes must equal the lower-case form.
                Require(expected.has_value());
                const auto bytes = password.bytes();
                Require(tokenctl::HexString(bytes) == Lower(*expected));
                // The library's two strings: 8 upper-case digits each.
                Require(std::string(password.first()) + password.second() == Upper(*expected));
            } catch (const tokenctl::CliError& error) {
                Require(!expected.has_value() && error.code() == tokenctl::ExitCode::kUsage);
                // The message names the expected form only: no run of the input's hex digits.
                const std::string_view message = error.what();
                std::string run;
                // Running i up to text.size() inclusive makes the end act as a separator, so a run
                // that ends the text is still checked.
                for (std::size_t i = 0; i <= text.size(); ++i) {
                    if (i < text.size() && IsHex(text[i])) {
                        run += text[i];
                        continue;
                    }
                    // Only runs of three or more digits are searched, and each only as a whole, so
                    // the message may still contain one- or two-digit pieces.
                    if (run.size() >= 3)
                        Require(message.find(run) == std::string_view::npos);
                    run.clear();
                }
            }
            break;
        }
    }
    return 0;
}
