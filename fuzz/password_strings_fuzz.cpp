// SPDX-License-Identifier: MIT
// Password strings: ParseHex32 and PackPassword against a reference model written straight from
// the documented rule, on strings of arbitrary bytes and lengths. Each string sits in a heap block
// of exactly its own size, so a read past its NUL is an AddressSanitizer report.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "password.h"

namespace {

// The rule as documented: visit every byte from the last to the first with a weight that starts
// at 1 and is multiplied by 16 (wrapping) after each byte; fold bytes from 0x40 up by clearing
// bit 0x20; a folded byte's digit is its position in "0123456789ABCDEF", any other byte is 0.
std::uint32_t ReferenceParse(const std::string& text) {
    constexpr char kTable[] = "0123456789ABCDEF";
    const std::size_t length = text.find('\0') == std::string::npos ? text.size() : text.find('\0');
    std::uint32_t value = 0;
    std::uint32_t weight = 1;
    for (std::size_t i = length; i-- > 0;) {
        unsigned byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x40)
            byte &= ~0x20u;
        std::uint32_t digit = 0;
        for (std::uint32_t d = 0; d < 16; ++d) {
            if (static_cast<unsigned char>(kTable[d]) == byte)
                digit = d;
        }
        value += digit * weight;
        weight *= 16;
    }
    return value;
}

std::array<std::uint8_t, 8> ReferencePack(std::uint32_t first, std::uint32_t second) {
    std::array<std::uint8_t, 8> bytes{};
    for (unsigned k = 0; k < 4; ++k) {
        bytes[k] = static_cast<std::uint8_t>(static_cast<std::uint32_t>(first << (8 * k)) >> 24);
        bytes[4 + k] =
            static_cast<std::uint8_t>(static_cast<std::uint32_t>(second << (8 * k)) >> 24);
    }
    return bytes;
}

// A NUL-terminated copy in a heap block of exactly length + 1 bytes.
std::vector<char> ExactCopy(const std::string& text) {
    std::vector<char> copy(text.size() + 1);
    std::memcpy(copy.data(), text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void Check(bool condition) {
    if (!condition)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string first = input.ConsumeRandomLengthString(64);
    const std::string second = input.ConsumeRemainingBytesAsString();
    const std::vector<char> firstCopy = ExactCopy(first);
    const std::vector<char> secondCopy = ExactCopy(second);

    const std::uint32_t high = tokendev::ParseHex32(firstCopy.data());
    const std::uint32_t low = tokendev::ParseHex32(secondCopy.data());
    Check(high == ReferenceParse(first));
    Check(low == ReferenceParse(second));
    Check(tokendev::PackPassword(high, low) == ReferencePack(high, low));
    Check(tokendev::PasswordFromStrings(firstCopy.data(), secondCopy.data()) ==
          ReferencePack(ReferenceParse(first), ReferenceParse(second)));
    // An absent string reads as the empty one.
    Check(tokendev::ParseHex32(nullptr) == 0);
    return 0;
}
