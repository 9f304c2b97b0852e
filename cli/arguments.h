// SPDX-License-Identifier: MIT
// Pure parsers and formatters for tokenctl's arguments: numbers, hex data, passwords. They do no
// I/O, so they can be tested and fuzzed on their own; bad input raises CliError(kUsage).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenctl {

// A word safe to repeat in a message: letters, '-' and '_', no longer than a command or option
// name gets. Anything else could be a password typed in the wrong place.
bool ShowableWord(std::string_view text);

// A value safe to repeat: a plain word, or text too short to be a password half (fewer than 8
// characters) made of letters, digits and the signs numbers carry.
bool ShowableValue(std::string_view text);

// A decimal ("-12", "495") or hexadecimal ("0x1f0") integer within [min, max]; `what` names the
// argument in the error message, which repeats the text only when ShowableValue allows (it could be
// a password given in the wrong place).
long long ParseInteger(std::string_view text, long long min, long long max, std::string_view what);

// A whole number 0..max (decimal only); the error names `what`, and the text as ParseInteger does.
long ParseCount(std::string_view text, long max, std::string_view what);

// Hex bytes: pairs of hex digits, optionally separated by blanks, ':' or ','
// ("de ad", "de:ad", "DEAD"). Empty input gives no bytes.
std::vector<std::uint8_t> ParseHexBytes(std::string_view text);

// A token identity as two numbers: "544B0001 00000001" or "544B000100000001"; `what` names the
// argument in the error message.
std::pair<std::uint32_t, std::uint32_t> ParseIdentity(std::string_view text, std::string_view what);

// "dead" (lower case, no separators).
std::string HexString(std::span<const std::uint8_t> bytes);

// A hex dump with addresses, 16 bytes a line: "0x01f0  de ad ...  |..|".
std::string HexDump(std::span<const std::uint8_t> bytes, long firstAddress);

// An 8-byte password in the library's two-string form: two NUL-terminated strings of 8 hex
// digits. The storage is wiped when the object goes away, so no copy of a secret outlives its use.
class Password {
  public:
    using Bytes = std::array<std::uint8_t, 8>;

    Password() : Password(Bytes{}) {}
    explicit Password(const Bytes& bytes);
    Password(const Password& other) = default;
    Password& operator=(const Password& other) = default;
    ~Password();

    const char* first() const { return first_.data(); }
    const char* second() const { return second_.data(); }
    Bytes bytes() const;

    bool operator==(const Password& other) const { return bytes() == other.bytes(); }

  private:
    std::array<char, 9> first_{};
    std::array<char, 9> second_{};
};

// A password as users write it: two groups of 8 hex digits separated by blanks, or 16 digits in a
// row; surrounding blanks and a final newline are ignored. Letter case does not matter. The error
// never repeats the text.
Password ParsePassword(std::string_view text);

// Overwrites memory in a way the compiler may not drop.
void WipeMemory(void* data, std::size_t size);

}  // namespace tokenctl
