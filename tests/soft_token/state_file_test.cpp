// SPDX-License-Identifier: MIT
// The state file's text form: formatting gives back the same state, the written text has the
// documented shape, and every kind of malformed text is rejected.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "state_file.h"

namespace tokendev::soft_token {
namespace {

// A state in which every field differs from the defaults.
TokenState BusyState() {
    TokenState s;
    s.version = 255;
    s.idFirst = 0xDEADBEEF;
    s.idSecond = 0x0000CAFE;
    s.aux = 0x7F;
    s.reportLength = 4096;
    // Each byte is i * 7 cut to its low eight bits, so i = 40 gives 280 - 256 = 24 (0x18); row 000
    // therefore starts 00 07 0E 15, which the ByteRowShort edit below relies on.
    for (std::size_t i = 0; i < s.byteArea.size(); ++i)
        s.byteArea[i] = static_cast<std::uint8_t>(i * 7);
    // 255 - i is reduced mod 2^64 and then cut to eight bits, so index 255 gives 0 and index 256
    // gives 255 again.
    for (std::size_t i = 0; i < s.blockOnly.size(); ++i) {
        s.blockOnly[i] = static_cast<std::uint8_t>(255 - i);
    }
    s.resetWritePassword = {1, 2, 3, 4, 5, 6, 7, 8};
    // The four values line up with the refuse-block, refuse-reset, refuse-write-at and
    // lose-reply-at lines; 4294967295 is the largest 32-bit value, so the parser's upper bound is
    // exercised.
    s.faults = Faults{true, true, 4294967295u, 17};
    s.reply[0] = 0x53;
    s.reply[1] = 0x00;
    s.reply[2] = 0x9A;
    s.reply[511] = 0x01;  // the last byte: the reply is not cut short
    s.replyLost = true;
    s.commandCount = 4294967295u;
    s.writeCount = 12;
    // Counts at the lowest, a middle and the highest code: only these three get a code line, in
    // ascending order, since a zero count is rejected by the CodeCountZero case.
    s.commandsByCode[0x00] = 1;
    s.commandsByCode[0x11] = 12;
    s.commandsByCode[0xFF] = 4294967295u;
    return s;
}

// Checks both directions: the parse equals the original state, and formatting the parsed state
// gives byte-identical text, so the format has exactly one spelling per state.
TEST(StateFileFormat, ParseGivesBackWhatFormatWrote) {
    for (const TokenState& s : {TokenState{}, BusyState()}) {
        const std::string text = FormatState(s);
        const auto parsed = ParseState(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, s);
        EXPECT_EQ(FormatState(*parsed), text);
    }
}

TEST(StateFileFormat, DefaultFileReadsAsDocumented) {
    const std::string text = FormatState(TokenState{});
    // Compares the whole header literally up to the first byte row, so any change of key, order,
    // hex width or case in a header line fails here.
    EXPECT_EQ(text.substr(0, text.find("byte ")),
              "tokendev-virtual-token 1\n"
              "version 9\n"
              "identity 544B0001 00000001\n"
              "aux 00\n"
              "report-length 65\n"
              "reset-write-password 5B3E9C21 5B3E9C21\n"
              "refuse-block 0\n"
              "refuse-reset 0\n"
              "refuse-write-at 0\n"
              "lose-reply-at 0\n"
              "reply\n"
              "reply-lost 0\n"
              "command-count 0\n"
              "write-count 0\n");
    EXPECT_NE(text.find("\nbyte 000 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"),
              std::string::npos);
    // The read password is the first half of row 1F0, the write password its second half.
    EXPECT_NE(text.find("\nbyte 1F0 5B 3E 9C 21 5B 3E 9C 21 5B 3E 9C 21 5B 3E 9C 21\nblock 1F0 00"),
              std::string::npos);
    // Block rows run up to address 7F0, whose 16 bytes end at 0x800 = 2048, and the file must end
    // with the line end.
    EXPECT_NE(text.find("\nblock 7F0 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\nend\n"),
              std::string::npos);
    EXPECT_TRUE(text.ends_with("\nend\n"));
}

// Identity, row address and row values are written in upper case; the parser must still take
// lower-case digits and yield the same default state.
TEST(StateFileFormat, AcceptsLowerCaseHexAsHandEdited) {
    std::string text = FormatState(TokenState{});
    text.replace(text.find("544B0001"), 8, "544b0001");
    text.replace(text.find("byte 1F0 5B"), 11, "byte 1f0 5b");
    const auto parsed = ParseState(text);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, TokenState{});
}

// One edit of a valid file that makes it corrupt.
struct Corruption {
    const char* name;
    std::string from;  // first occurrence is replaced; must be present
    std::string to;
};

// Lets gtest print the case name instead of a dump of the struct's bytes when a case fails.
void PrintTo(const Corruption& c, std::ostream* os) {
    *os << c.name;
}

class CorruptStateTest : public ::testing::TestWithParam<Corruption> {};

// Every edit starts from BusyState's text, whose values all differ from the defaults, so a value
// the parser silently drops or defaults still changes the result.
TEST_P(CorruptStateTest, IsRejected) {
    const Corruption& c = GetParam();
    std::string text = FormatState(BusyState());
    const auto at = text.find(c.from);
    // A mistyped edit would leave the valid file untouched and make the test fail on the parse, so
    // this assert reports that as a broken case instead.
    ASSERT_NE(at, std::string::npos) << "edit does not apply: " << c.from;
    text.replace(at, c.from.size(), c.to);
    // Shows the start of the edited text, enough to see the header and the first rows.
    EXPECT_FALSE(ParseState(text).has_value()) << text.substr(0, 400);
}

// Each case applies one edit to one line: numbers are decimal with no sign, leading zero or hex
// prefix; hex fields have a fixed width; fields are separated by single spaces; flags are 0 or 1;
// and lines come in a fixed order with nothing after end. Example: CodeRepeated turns code 11 into
// a second code 00 line. Case names become the test names.
INSTANTIATE_TEST_SUITE_P(
    Edits, CorruptStateTest,
    ::testing::Values(
        Corruption{"WrongMagic", "tokendev-virtual-token 1", "tokendev-virtual-tokem 1"},
        Corruption{"FutureFormatVersion", "tokendev-virtual-token 1", "tokendev-virtual-token 2"},
        Corruption{"VersionTooLarge", "version 255", "version 256"},
        Corruption{"VersionNegative", "version 255", "version -1"},
        Corruption{"VersionLeadingZero", "version 255", "version 0255"},
        Corruption{"VersionHuge", "version 255", "version 99999999999999999999"},
        Corruption{"VersionMissingValue", "version 255", "version"},
        Corruption{"VersionTrailingSpace", "version 255", "version 255 "},
        Corruption{"VersionDoubleSpace", "version 255", "version  255"},
        Corruption{"VersionTab", "version 255", "version\t255"},
        Corruption{"VersionExtraWord", "version 255", "version 255 1"},
        Corruption{"IdentityShortDigits", "identity DEADBEEF", "identity DEADBEE"},
        Corruption{"IdentityNotHex", "identity DEADBEEF", "identity DEADBEEG"},
        Corruption{"IdentityOneNumber", "identity DEADBEEF 0000CAFE", "identity DEADBEEF"},
        Corruption{"AuxThreeDigits", "aux 7F", "aux 07F"},
        Corruption{"ReportLengthZero", "report-length 4096", "report-length 0"},
        Corruption{"ReportLengthTooLarge", "report-length 4096", "report-length 4097"},
        Corruption{"ResetPasswordShort", "reset-write-password 01020304",
                   "reset-write-password 010203"},
        Corruption{"FlagTwo", "refuse-block 1", "refuse-block 2"},
        Corruption{"FlagWord", "refuse-reset 1", "refuse-reset yes"},
        Corruption{"RefuseWriteAtOverflow", "refuse-write-at 4294967295",
                   "refuse-write-at 4294967296"},
        Corruption{"LoseReplyAtHex", "lose-reply-at 17", "lose-reply-at 0x11"},
        Corruption{"ReplyByteNotHex", "reply 53 00 9A", "reply 53 0 9A"},
        Corruption{"ReplyTooLong", "reply 53", "reply 00 53"},  // the reply now has 513 bytes
        Corruption{"ReplyLostMissing", "reply-lost 1\n", ""},
        Corruption{"CommandCountSigned", "command-count 4294967295", "command-count +4294967295"},
        Corruption{"CodeCountZero", "code 11 12", "code 11 0"},
        Corruption{"CodeOutOfOrder", "code 00 1\ncode 11 12", "code 11 12\ncode 00 1"},
        Corruption{"CodeRepeated", "code 11 12", "code 00 12"},
        Corruption{"CodeThreeDigits", "code 11 12", "code 011 12"},
        Corruption{"ByteRowWrongAddress", "byte 010 ", "byte 020 "},
        Corruption{"ByteRowShort", "\nbyte 000 00 07 0E 15", "\nbyte 000 07 0E 15"},
        Corruption{"ByteRowLong", "\nbyte 000 00", "\nbyte 000 00 00"},
        Corruption{"ByteRowAddressNotHex", "\nbyte 000 ", "\nbyte 00X "},
        Corruption{"BlockRowWrongKey", "\nblock 7F0 ", "\nbyte 7F0 "},
        Corruption{"BlockRowWrongAddress", "\nblock 1F0 ", "\nblock 200 "},
        Corruption{"UnknownLine", "aux 7F\n", "aux 7F\ncolour red\n"},
        Corruption{"LinesSwapped", "aux 7F\nreport-length 4096\n", "report-length 4096\naux 7F\n"},
        Corruption{"EndMissing", "end\n", ""}, Corruption{"EndWithoutNewline", "end\n", "end"},
        Corruption{"TextAfterEnd", "end\n", "end\nend\n"},
        Corruption{"CarriageReturn", "aux 7F\n", "aux 7F\r\n"},
        Corruption{"NulByte", "aux 7F", std::string("aux 7F\0", 7)},
        Corruption{"HighByte", "aux 7F", "aux 7\xC6"},
        Corruption{"EmptyLine", "aux 7F\n", "aux 7F\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A parser that stops at the first line it cannot read, or accepts a file without its end line,
// would take one of these prefixes as a valid state.
TEST(StateFileFormat, RejectsEveryTruncation) {
    const std::string text = FormatState(BusyState());
    // Every cut in the header lines, and every cut at and around each later line end.
    std::vector<std::size_t> cuts;
    // Every prefix that ends inside the header, from empty up to just before the first byte row.
    for (std::size_t length = 0; length < text.find("\nbyte "); ++length)
        cuts.push_back(length);
    // For each line end, cuts that drop the line's last character, drop only the newline, or keep
    // the newline but lose every later line.
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
        for (const std::size_t length : {at - 1, at, at + 1}) {
            // at + 1 for the final newline equals the full length and would be the intact file, so
            // it is skipped.
            if (length < text.size())
                cuts.push_back(length);
        }
    }
    for (const std::size_t length : cuts) {
        // ASSERT stops at the first accepted prefix and reports its length.
        ASSERT_FALSE(ParseState(std::string_view(text).substr(0, length)).has_value())
            << "accepted a file cut at " << length;
    }
}

}  // namespace
}  // namespace tokendev::soft_token
