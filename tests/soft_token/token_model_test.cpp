// SPDX-License-Identifier: MIT
// The software token against its password rule and the feature-report protocol the library relies
// on: replies and refusals per command, one store behind both command families, the password
// fields, the reset and the fault switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "token_model.h"

namespace tokendev::soft_token {
namespace {

using Bytes = std::vector<std::uint8_t>;

// kWrong differs from kRead only in its last byte, so a check that compares fewer than all eight
// bytes would accept it.
constexpr Password kRead = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr Password kWrite = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
constexpr Password kWrong = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x89};

// Report bytes 1.. of a command (report byte 0, the report number 2, is added when sending).
Bytes Frame(std::uint8_t code, std::uint8_t b2 = 0, std::uint8_t b3 = 0, std::uint8_t b4 = 0,
            const Password& password = {}, const Bytes& data = {}) {
    // Layout: code, three parameter bytes, eight password bytes, optional data and one zero byte.
    Bytes f = {code, b2, b3, b4};
    f.insert(f.end(), password.begin(), password.end());
    f.insert(f.end(), data.begin(), data.end());
    f.push_back(0);
    return f;
}

Bytes ReadByteFrame(int address, const Password& p) {
    // Selector 0x80 reads addresses 0..255 and 0xA0 reads 256..511, with the low eight bits in
    // byte 3; address 300 gives A0 2C.
    return Frame(0x10, address < 256 ? 0x80 : 0xA0, static_cast<std::uint8_t>(address & 0xFF), 0,
                 p);
}
Bytes WriteByteFrame(int address, std::uint8_t value, const Password& p) {
    // Write selectors 0x40 and 0x60 split the range at 256 in the same way.
    return Frame(0x11, address < 256 ? 0x40 : 0x60, static_cast<std::uint8_t>(address & 0xFF),
                 value, p);
}
Bytes ReadBlockFrame(int address, int length, const Password& p) {
    // Byte 2 is the high address byte doubled, so address 994 = 0x3E2 gives 06 E2; an odd byte 2
    // is refused.
    return Frame(0x12, static_cast<std::uint8_t>((address >> 8) * 2),
                 static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(length), p);
}
Bytes WriteBlockFrame(int address, const Bytes& data, const Password& p) {
    return Frame(0x13, static_cast<std::uint8_t>((address >> 8) * 2),
                 static_cast<std::uint8_t>(address & 0xFF), static_cast<std::uint8_t>(data.size()),
                 p, data);
}

// A token with distinct read and write passwords and a few known bytes in each store.
TokenState KnownState() {
    TokenState s;
    // The password fields sit inside byteArea, so the same bytes serve byte reads and
    // authorisation.
    std::copy(kRead.begin(), kRead.end(), s.byteArea.begin() + kReadPasswordField);
    std::copy(kWrite.begin(), kWrite.end(), s.byteArea.begin() + kWritePasswordField);
    s.byteArea[10] = 0x5A;
    s.byteArea[300] = 0xC3;
    s.byteArea[495] = 0xE9;
    // Address 1000 lies in the block-only store; the index is its offset past the user area.
    s.blockOnly[1000 - kUserAreaSize] = 0x77;
    return s;
}

class TokenModelTest : public ::testing::Test {
  protected:
    // Sends one command in a report of the token's length and fetches its reply.
    Bytes Exchange(const Bytes& frame) {
        Bytes report(static_cast<std::size_t>(token_.state().reportLength), 0);
        report[0] = 2;
        // A frame longer than the report is cut to fit after the report number.
        std::copy_n(frame.begin(), std::min(frame.size(), report.size() - 1), report.begin() + 1);
        EXPECT_TRUE(token_.SetFeature(report));
        return Fetch();
    }
    Bytes Fetch() {
        // An empty result marks a failed fetch; callers' .at() then throws, which gtest reports as
        // a failure.
        Bytes reply(static_cast<std::size_t>(token_.state().reportLength), 0);
        reply[0] = 1;
        if (!token_.GetFeature(reply))
            return {};
        return reply;
    }
    bool WriteByteOk(int address, std::uint8_t value, const Password& p) {
        return Exchange(WriteByteFrame(address, value, p)).at(1) == 1;
    }
    int ReadByteValue(int address, const Password& p) {  // -1 when refused
        const Bytes r = Exchange(ReadByteFrame(address, p));
        // 0x53 in byte 0 marks a successful byte read; a refusal starts 00.
        return r.at(0) == 0x53 ? r.at(1) : -1;
    }

    TokenModel token_{KnownState()};
};

// --- One command, its reply: success or refusal as the library's success tests read it ---

struct CommandCase {
    const char* name;
    Bytes frame;
    Bytes replyPrefix;  // the first reply bytes, exactly
};

void PrintTo(const CommandCase& c, std::ostream* os) {
    *os << c.name;
}

class CommandReplyTest : public TokenModelTest,
                         public ::testing::WithParamInterface<CommandCase> {};

// Only the listed leading bytes are checked; the rest of the reply is not compared.
TEST_P(CommandReplyTest, AnswersAsTheProtocolSays) {
    const Bytes reply = Exchange(GetParam().frame);
    ASSERT_GE(reply.size(), GetParam().replyPrefix.size());
    EXPECT_EQ(Bytes(reply.begin(),
                    reply.begin() + static_cast<std::ptrdiff_t>(GetParam().replyPrefix.size())),
              GetParam().replyPrefix);
}

// Block read replies: 0 and the data, or 1 (refused) and nothing.
Bytes BlockReply(std::initializer_list<std::uint8_t> data) {
    Bytes r = {0};
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Block reads allow 1..16 bytes and writes 1..8, and each must end at or before 2040 or 2048;
// ReadBlockFrame(8, 3) gives bytes 8..10, so 0x5A comes last. Address 1000 is the seventh byte of
// the run at 994. The password fields at 496..511 are refused to byte reads even with the write
// password, yet can be written.
INSTANTIATE_TEST_SUITE_P(
    Commands, CommandReplyTest,
    ::testing::Values(
        CommandCase{"QueryVersion", Frame(0x01), {9}},
        CommandCase{"QueryDeviceId", Frame(0x02), {0x54, 0x4B, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01}},
        CommandCase{"QueryAuxByte", Frame(0x05), {0x00}},
        CommandCase{"ReadByteWithReadPassword", ReadByteFrame(10, kRead), {0x53, 0x5A}},
        CommandCase{"ReadByteWithWritePassword", ReadByteFrame(10, kWrite), {0x53, 0x5A}},
        CommandCase{"ReadByteWrongPasswordRefused", ReadByteFrame(10, kWrong), {0x00, 0x00}},
        CommandCase{"ReadByteUpperHalf", ReadByteFrame(300, kRead), {0x53, 0xC3}},
        CommandCase{"ReadByteLastUserByte", ReadByteFrame(495, kRead), {0x53, 0xE9}},
        CommandCase{"ReadPasswordFieldRefused", ReadByteFrame(496, kWrite), {0x00, 0x00}},
        CommandCase{"ReadWritePasswordFieldRefused", ReadByteFrame(511, kWrite), {0x00, 0x00}},
        CommandCase{"ReadByteWithWriteSelectorRefused", Frame(0x10, 0x40, 10, 0, kRead), {0x00}},
        CommandCase{"WriteByteWithWritePassword", WriteByteFrame(10, 1, kWrite), {0x00, 0x01}},
        CommandCase{"WriteByteWithReadPasswordRefused", WriteByteFrame(10, 1, kRead), {0x00, 0x00}},
        CommandCase{"WriteByteWithReadSelectorRefused", Frame(0x11, 0x80, 10, 1, kWrite), {0, 0}},
        CommandCase{"WritePasswordField", WriteByteFrame(511, 1, kWrite), {0x00, 0x01}},
        CommandCase{"ReadBlockWithReadPassword", ReadBlockFrame(8, 3, kRead),
                    BlockReply({0, 0, 0x5A})},
        CommandCase{"ReadBlockWithWritePassword", ReadBlockFrame(10, 1, kWrite),
                    BlockReply({0x5A})},
        CommandCase{"ReadBlockWrongPasswordRefused", ReadBlockFrame(10, 1, kWrong), {0x01, 0x00}},
        CommandCase{"ReadBlockLengthZeroRefused", ReadBlockFrame(10, 0, kRead), {0x01}},
        CommandCase{"ReadBlockLength16", ReadBlockFrame(994, 16, kRead),
                    BlockReply({0, 0, 0, 0, 0, 0, 0x77, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
        CommandCase{"ReadBlockLength17Refused", ReadBlockFrame(0, 17, kRead), {0x01}},
        CommandCase{"ReadBlockEndingAt2040", ReadBlockFrame(2024, 16, kRead), {0x00}},
        CommandCase{"ReadBlockPast2040Refused", ReadBlockFrame(2025, 16, kRead), {0x01}},
        CommandCase{"ReadBlockOddHighByteRefused", Frame(0x12, 0x01, 0, 1, kRead), {0x01}},
        CommandCase{"WriteBlockWithWritePassword", WriteBlockFrame(0, {1, 2, 3}, kWrite), {0x00}},
        CommandCase{"WriteBlockWithReadPasswordRefused", WriteBlockFrame(0, {1}, kRead), {0x01}},
        CommandCase{"WriteBlockLength9Refused", WriteBlockFrame(0, Bytes(9, 1), kWrite), {0x01}},
        CommandCase{"WriteBlockEndingAt2048", WriteBlockFrame(2040, Bytes(8, 1), kWrite), {0x00}},
        CommandCase{
            "WriteBlockPast2048Refused", WriteBlockFrame(2041, Bytes(8, 1), kWrite), {0x01}},
        CommandCase{"Reset", Frame(0x20), {0x00}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Exchange rules ---

TEST_F(TokenModelTest, OnlyReportTwoCarriesCommandsAndOnlyReportOneIsAnswered) {
    // Report 1 carries no command, so it is not counted; report 2 cannot be fetched.
    Bytes command = {1, 0x01};
    EXPECT_FALSE(token_.SetFeature(command));
    EXPECT_EQ(token_.state().commandCount, 0u);
    Bytes fetch = {2, 0};
    EXPECT_FALSE(token_.GetFeature(fetch));
}

TEST_F(TokenModelTest, ReplyStaysUntilTheNextCommandAndIsCutToTheBuffer) {
    token_.state().idFirst = 0x01020304;
    Exchange(Frame(0x02));
    // Byte 0 is the first identity byte, 0x01.
    EXPECT_EQ(Fetch().at(0), 0x01);  // a second fetch answers the same command again
    Bytes shortBuffer = {1, 0, 0};
    // A buffer shorter than the reply receives only the first three reply bytes, overwriting the
    // report number in byte 0.
    ASSERT_TRUE(token_.GetFeature(shortBuffer));
    EXPECT_EQ(shortBuffer, (Bytes{0x01, 0x02, 0x03}));
}

// --- Passwords ---

TEST_F(TokenModelTest, ByteWrittenIntoWritePasswordFieldCountsAtOnce) {
    Password changed = kWrite;
    changed[0] = 0x99;
    // The first byte changes at once, so the old write password fails on the very next write.
    ASSERT_TRUE(WriteByteOk(kWritePasswordField, 0x99, kWrite));
    EXPECT_FALSE(WriteByteOk(kWritePasswordField + 1, 0x42, kWrite)) << "old password still works";
    EXPECT_TRUE(WriteByteOk(kWritePasswordField + 1, 0x42, changed));
    // The second write changed byte 1 too, which the stored password must now show.
    changed[1] = 0x42;
    EXPECT_EQ(token_.state().WritePassword(), changed);
}

TEST_F(TokenModelTest, ReadPasswordChangeTakesEffectForReadsOnly) {
    for (int k = 0; k < 8; ++k)
        ASSERT_TRUE(WriteByteOk(kReadPasswordField + k, 0xEE, kWrite));
    const Password newRead = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(ReadByteValue(10, newRead), 0x5A);
    EXPECT_EQ(ReadByteValue(10, kRead), -1);
    // The new read password opens reads only; a write with it is refused.
    EXPECT_FALSE(WriteByteOk(10, 0, newRead));
}

TEST_F(TokenModelTest, ResetGivesBackResetWritePasswordAndKeepsTheRest) {
    // Refused because KnownState's write password is kWrite, not the reset one.
    EXPECT_FALSE(WriteByteOk(10, 0x01, kResetWritePassword));
    EXPECT_EQ(Exchange(Frame(0x20)).at(0), 0x00);
    // Reset puts the reset password back as the write password, but not the read password or the
    // user bytes.
    EXPECT_EQ(token_.state().WritePassword(),
              (Password{0x5B, 0x3E, 0x9C, 0x21, 0x5B, 0x3E, 0x9C, 0x21}));
    EXPECT_EQ(token_.state().ReadPassword(), kRead);
    EXPECT_EQ(ReadByteValue(10, kRead), 0x5A);
    EXPECT_TRUE(WriteByteOk(10, 0x01, kResetWritePassword));
}

TEST(TokenStateDefaults, FreshTokenIsVersionNineWithBothPasswordsAtTheResetPassword) {
    const TokenState s;
    EXPECT_EQ(s.version, 9);
    EXPECT_GE(s.reportLength, kMinReportLength);
    EXPECT_EQ(s.WritePassword(), kResetWritePassword);
    EXPECT_EQ(s.ReadPassword(), kResetWritePassword);
}

// --- One store: user addresses alias across both families, block-only addresses do not ---

class AliasingTest : public TokenModelTest, public ::testing::WithParamInterface<int> {};

TEST_P(AliasingTest, BlockWriteIsSeenByByteReadAndByteWriteByBlockRead) {
    const int address = GetParam();
    ASSERT_EQ(Exchange(WriteBlockFrame(address, {0xB7}, kWrite)).at(0), 0);
    EXPECT_EQ(ReadByteValue(address, kRead), 0xB7);
    ASSERT_TRUE(WriteByteOk(address, 0x3C, kWrite));
    // The whole default-length reply is compared: byte 0 is the success status 0, byte 1 the data
    // and every other byte must be zero.
    EXPECT_EQ(Exchange(ReadBlockFrame(address, 1, kRead)), [] {
        Bytes r(static_cast<std::size_t>(kDefaultReportLength), 0);
        r[1] = 0x3C;
        return r;
    }());
}

// 255 and 256 sit either side of the selector change; 494 and 495 are the last user addresses
// before the password fields.
INSTANTIATE_TEST_SUITE_P(UserAddresses, AliasingTest, ::testing::Values(0, 255, 256, 494, 495));

TEST_F(TokenModelTest, BlockAddressesFrom496AreTheirOwnStoreNotThePasswordFields) {
    // Before any block write, block 496..511 reads zeros, not the password bytes.
    const Bytes before = Exchange(ReadBlockFrame(496, 16, kRead));
    // 17 bytes: the status byte and the 16 data bytes.
    EXPECT_TRUE(std::all_of(before.begin(), before.begin() + 17, [](auto b) { return b == 0; }));

    ASSERT_EQ(Exchange(WriteBlockFrame(496, Bytes(8, 0xAB), kWrite)).at(0), 0);
    ASSERT_EQ(Exchange(WriteBlockFrame(504, Bytes(8, 0xCD), kWrite)).at(0), 0);
    EXPECT_EQ(token_.state().ReadPassword(), kRead);
    EXPECT_EQ(token_.state().WritePassword(), kWrite);
    EXPECT_TRUE(WriteByteOk(0, 1, kWrite)) << "write password must still authorise";

    const Bytes after = Exchange(ReadBlockFrame(496, 16, kRead));
    EXPECT_EQ(Bytes(after.begin() + 1, after.begin() + 17),
              (Bytes{0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xCD, 0xCD, 0xCD, 0xCD, 0xCD,
                     0xCD, 0xCD, 0xCD}));
}

TEST_F(TokenModelTest, BlockRunAcrossTheUserAreaEndSplitsBetweenStores) {
    // 492..495 land in byteArea and 496..499 in blockOnly[0..3], leaving the password fields
    // untouched.
    ASSERT_EQ(Exchange(WriteBlockFrame(492, Bytes(8, 0x66), kWrite)).at(0), 0);
    EXPECT_EQ(ReadByteValue(495, kRead), 0x66);
    EXPECT_EQ(token_.state().ReadPassword(), kRead);
    EXPECT_EQ(token_.state().blockOnly[3], 0x66);
}

// --- Faults ---

TEST_F(TokenModelTest, RefuseBlockRefusesBothBlockCommandsButNotByteCommands) {
    token_.state().faults.refuseBlock = true;
    EXPECT_NE(Exchange(ReadBlockFrame(10, 1, kRead)).at(0), 0);
    EXPECT_NE(Exchange(WriteBlockFrame(10, {1}, kWrite)).at(0), 0);
    EXPECT_EQ(token_.state().byteArea[10], 0x5A);
    EXPECT_EQ(ReadByteValue(10, kRead), 0x5A);
    EXPECT_TRUE(WriteByteOk(10, 1, kWrite));
}

TEST_F(TokenModelTest, RefuseResetLeavesWritePassword) {
    token_.state().faults.refuseReset = true;
    EXPECT_NE(Exchange(Frame(0x20)).at(0), 0);
    EXPECT_EQ(token_.state().WritePassword(), kWrite);
}

TEST_F(TokenModelTest, RefuseWriteAtCountsByteAndBlockWritesFromOne) {
    // Writes are counted from 1 across byte and block writes, so only the second write is refused
    // and the third succeeds again.
    token_.state().faults.refuseWriteAt = 2;
    EXPECT_TRUE(WriteByteOk(1, 0x01, kWrite));
    EXPECT_EQ(ReadByteValue(1, kRead), 0x01) << "reads are not counted as writes";
    EXPECT_NE(Exchange(WriteBlockFrame(2, {0x02}, kWrite)).at(0), 0);
    EXPECT_EQ(token_.state().byteArea[2], 0);
    EXPECT_TRUE(WriteByteOk(3, 0x03, kWrite));
}

TEST_F(TokenModelTest, LoseReplyAtActsOnTheCommandAndFailsOneFetch) {
    // The second command runs in full, but its first fetch fails.
    token_.state().faults.loseReplyAt = 2;
    EXPECT_EQ(Exchange(Frame(0x01)).at(0), 9);
    EXPECT_TRUE(Exchange(WriteByteFrame(20, 0x44, kWrite)).empty()) << "fetch must fail";
    EXPECT_EQ(token_.state().byteArea[20], 0x44) << "the write itself happened";
    // A second fetch of the same reply shows write success.
    EXPECT_EQ(Fetch().at(1), 1) << "only one fetch fails";
}

TEST_F(TokenModelTest, CountsCommandsWritesAndCodes) {
    Exchange(Frame(0x01));
    Exchange(WriteByteFrame(1, 1, kWrite));
    // A refused write still counts as a command, as a write and under its code.
    Exchange(WriteByteFrame(1, 1, kRead));  // refused writes count too
    const TokenState& s = token_.state();
    EXPECT_EQ(s.commandCount, 3u);
    EXPECT_EQ(s.writeCount, 2u);
    EXPECT_EQ(s.commandsByCode[0x01], 1u);
    EXPECT_EQ(s.commandsByCode[0x11], 2u);
}

}  // namespace
}  // namespace tokendev::soft_token
