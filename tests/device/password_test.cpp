// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "password.h"

namespace tokendev {
namespace {

struct HexCase {
    std::string text;
    std::uint32_t value;
};

// Shown as the string's bytes in hex, so test listings stay stable and plain.
void PrintTo(const HexCase& c, std::ostream* os) {
    *os << "bytes";
    for (unsigned char ch : c.text)
        *os << ' ' << std::hex << static_cast<int>(ch) << std::dec;
}

class ParseHex32Test : public ::testing::TestWithParam<HexCase> {};

TEST_P(ParseHex32Test, ReadsTheLastEightBytesAsHex) {
    EXPECT_EQ(ParseHex32(GetParam().text.c_str()), GetParam().value) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Strings, ParseHex32Test,
    ::testing::Values(HexCase{"", 0}, HexCase{"1A", 0x1A}, HexCase{"1a", 0x1A}, HexCase{"7", 7},
                      HexCase{"1G", 0x10}, HexCase{"1A ", 0x1A0}, HexCase{"0x1A", 0x1A},
                      HexCase{"g", 0}, HexCase{"zZ", 0}, HexCase{"@", 0}, HexCase{"`", 0},
                      HexCase{"100000000", 0}, HexCase{"123456789A", 0x3456789A},
                      HexCase{"FFFFFFFF", 0xFFFFFFFF}, HexCase{"ffffffff", 0xFFFFFFFF},
                      HexCase{"7d2a6e4c", 0x7D2A6E4C}, HexCase{"7D2A6E4C", 0x7D2A6E4C},
                      // A double-byte character is two bytes: a lead byte (no digit) and a
                      // trailing byte that counts when it folds to A..F.
                      HexCase{"\xB0\x41", 0x0A}, HexCase{"\xB0\x66", 0x0F},
                      HexCase{"\xB0\xC1", 0x00}, HexCase{"\xE1\xE6", 0x00}));

TEST(ParseHex32, NullReadsAsEmpty) {
    EXPECT_EQ(ParseHex32(nullptr), 0u);
}

TEST(ParseHex32, LongStringsCountOnlyTheirTail) {
    const std::string tail = "89ABCDEF";
    EXPECT_EQ(ParseHex32((std::string(100000, 'F') + tail).c_str()), 0x89ABCDEFu);
}

TEST(PackPassword, MostSignificantByteFirstInEachHalf) {
    const AccessPassword p = PackPassword(0x01020304, 0xA1B2C3D4);
    EXPECT_EQ(p, (AccessPassword{0x01, 0x02, 0x03, 0x04, 0xA1, 0xB2, 0xC3, 0xD4}));
    EXPECT_EQ(PasswordFromStrings("", nullptr), AccessPassword{});
    EXPECT_EQ(PasswordFromStrings("7d2a6e4c", "7d2a6e4c"),
              PasswordFromStrings("7D2A6E4C", "7D2A6E4C"));
}

}  // namespace
}  // namespace tokendev
