// SPDX-License-Identifier: MIT
// Every public operation against an emulated token through /dev/hidrawN, checked against the
// token's state file: on a token whose reply report is as long as its command report, on one
// whose reply report (17 bytes, the longest reply) is shorter, so that the kernel hands back
// fewer bytes than the feature report length, and on one that answers every fetch with fewer
// bytes than its own descriptor promises (the 17 that carry a reply), as real tokens may.
#include <array>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

constexpr const char* kDefault = "5B3E9C21";  // both halves of the factory passwords
using Bytes = std::vector<std::uint8_t>;

struct ReplyReport {
    const char* name;
    int length;  // token-emulator's --reply-length; 0 for none
    std::vector<std::string> options = {};
};

void PrintTo(const ReplyReport& r, std::ostream* os) {
    *os << r.name;
}

class OperationsTest : public EmulatorTest, public ::testing::WithParamInterface<ReplyReport> {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        soft_token::TokenState state;
        state.version = 0x0B;
        state.idFirst = 0x12345678;
        state.idSecond = 0x9ABCDEF0;
        state.aux = 0xA7;
        token_ = StartEmulator(state, GetParam().length, GetParam().options);
        ASSERT_NE(token_, nullptr);
        path_ = token_->node();
    }

    const char* path() const { return path_.c_str(); }

    Bytes UserBytes(std::size_t address, std::size_t count) const {
        const auto state = token_->State();
        return Bytes(state.byteArea.begin() + static_cast<std::ptrdiff_t>(address),
                     state.byteArea.begin() + static_cast<std::ptrdiff_t>(address + count));
    }

    Emulator* token_ = nullptr;
    std::string path_;
};

TEST_P(OperationsTest, QueriesAnswerWhatTheTokenHolds) {
    std::int32_t version = -1;
    ASSERT_EQ(QueryVersion(&version, path()), StatusOk);
    EXPECT_EQ(version, 0x0B);
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(QueryDeviceId(&first, &second, path()), StatusOk);
    EXPECT_EQ(first, 0x12345678u);
    EXPECT_EQ(second, 0x9ABCDEF0u);
    std::int32_t aux = -1;
    ASSERT_EQ(QueryAuxByte(&aux, path()), StatusOk);
    EXPECT_EQ(aux, 0xA7);
}

TEST_P(OperationsTest, SingleBytesAndRunsOfBytesReachTheTokensMemory) {
    ASSERT_EQ(WriteByte(0x5A, 17, kDefault, kDefault, path()), StatusOk);
    std::uint8_t value = 0;
    ASSERT_EQ(ReadByte(&value, 17, kDefault, kDefault, path()), StatusOk);
    EXPECT_EQ(value, 0x5A);

    const Bytes run = {1, 2, 3, 0xFE, 0xFF, 0, 0x80, 0x7F, 9, 10};
    ASSERT_EQ(WriteBytes(run.data(), 250, static_cast<std::int16_t>(run.size()), kDefault, kDefault,
                         path()),
              StatusOk);
    Bytes back(run.size(), 0xEE);
    ASSERT_EQ(ReadBytes(back.data(), 250, static_cast<std::int16_t>(back.size()), kDefault,
                        kDefault, path()),
              StatusOk);
    EXPECT_EQ(back, run);
    EXPECT_EQ(UserBytes(250, run.size()), run);
    EXPECT_EQ(UserBytes(17, 1), Bytes{0x5A});

    EXPECT_EQ(ReadByte(&value, 17, "00000000", "00000000", path()), StatusReadRefused);
    EXPECT_EQ(WriteByte(1, 17, "00000000", "00000000", path()), StatusWriteRefused);
    EXPECT_EQ(ReadByte(&value, 496, kDefault, kDefault, path()), StatusBadAddress);
}

TEST_P(OperationsTest, BlocksAndTextReachTheSameMemory) {
    Bytes block(40);
    for (std::size_t k = 0; k < block.size(); ++k)
        block[k] = static_cast<std::uint8_t>(3 * k + 1);
    // From 30 on, the write is cut at the page boundaries 32 and 48 and 64.
    ASSERT_EQ(WriteBlock(block.data(), 30, 40, kDefault, kDefault, path()), StatusOk);
    Bytes back(40, 0);
    ASSERT_EQ(ReadBlock(back.data(), 30, 40, kDefault, kDefault, path()), StatusOk);
    EXPECT_EQ(back, block);
    EXPECT_EQ(UserBytes(30, 40), block);

    const char text[] = "hello, token";
    ASSERT_EQ(WriteText(text, 300, kDefault, kDefault, path()), StatusOk);
    std::array<std::uint8_t, sizeof text> range{};
    ASSERT_EQ(ReadRange(range.data(), 300, sizeof text - 1, kDefault, kDefault, path()), StatusOk);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(range.data()), sizeof text - 1), text);
}

// With block commands refused, both run operations fall back to single bytes at the same
// addresses.
TEST_P(OperationsTest, RangeAndTextFallBackToBytesWhenBlocksAreRefused) {
    ASSERT_TRUE(token_->Stop());
    soft_token::TokenState state;
    state.faults.refuseBlock = true;
    token_ = StartEmulator(state, GetParam().length, GetParam().options);
    ASSERT_NE(token_, nullptr);
    path_ = token_->node();

    ASSERT_EQ(WriteText("fallback", 100, kDefault, kDefault, path()), StatusOk);
    std::array<std::uint8_t, 8> range{};
    ASSERT_EQ(ReadRange(range.data(), 100, 8, kDefault, kDefault, path()), StatusOk);
    EXPECT_EQ(std::string(range.begin(), range.end()), "fallback");
    const auto state2 = token_->State();
    EXPECT_EQ(state2.commandsByCode[0x11], 8u);
    EXPECT_EQ(state2.commandsByCode[0x10], 8u);
}

TEST_P(OperationsTest, PasswordsChangeAndResetRestoresTheWritePassword) {
    ASSERT_EQ(SetWritePassword(kDefault, kDefault, "01234567", "89abcdef", path()), StatusOk);
    EXPECT_EQ(token_->State().WritePassword(),
              (soft_token::Password{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
    EXPECT_EQ(WriteByte(1, 0, kDefault, kDefault, path()), StatusWriteRefused);
    EXPECT_EQ(WriteByte(1, 0, "01234567", "89ABCDEF", path()), StatusOk);

    ASSERT_EQ(SetReadPassword("01234567", "89abcdef", "0BADF00D", "00C0FFEE", path()), StatusOk);
    EXPECT_EQ(token_->State().ReadPassword(),
              (soft_token::Password{0x0B, 0xAD, 0xF0, 0x0D, 0x00, 0xC0, 0xFF, 0xEE}));
    std::uint8_t value = 0;
    EXPECT_EQ(ReadByte(&value, 0, "0BADF00D", "00C0FFEE", path()), StatusOk);
    EXPECT_EQ(value, 1);

    ASSERT_EQ(ResetDevice(path()), StatusOk);
    EXPECT_EQ(token_->State().WritePassword(), soft_token::kResetWritePassword);
    EXPECT_EQ(WriteByte(2, 0, kDefault, kDefault, path()), StatusOk);
}

// A fetch the token fails reaches the caller as EIO through the kernel: a query reports a send
// failure, a memory command a receive failure, and nothing is written to the out-parameter.
TEST_P(OperationsTest, ALostReplyFailsTheCommandWithItsCode) {
    ASSERT_TRUE(token_->Stop());
    soft_token::TokenState state;
    state.faults.loseReplyAt = 1;
    token_ = StartEmulator(state, GetParam().length, GetParam().options);
    ASSERT_NE(token_, nullptr);
    path_ = token_->node();

    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, path()), StatusSendFailed);
    EXPECT_EQ(version, -1);

    ASSERT_TRUE(token_->Stop());
    state.faults.loseReplyAt = 2;
    token_ = StartEmulator(state, GetParam().length, GetParam().options);
    ASSERT_NE(token_, nullptr);
    path_ = token_->node();
    ASSERT_EQ(QueryVersion(&version, path()), StatusOk);
    std::uint8_t value = 0xEE;
    EXPECT_EQ(ReadByte(&value, 0, kDefault, kDefault, path()), StatusReceiveFailed);
    EXPECT_EQ(value, 0xEE);
}

INSTANTIATE_TEST_SUITE_P(Replies, OperationsTest,
                         ::testing::Values(ReplyReport{"FullLength", 0},
                                           ReplyReport{"ShorterThanTheCommand", 17},
                                           ReplyReport{"ShortAnswers", 0, {"--short-reply", "17"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A token that answers fewer bytes than a command reads, as the kernel hands them back: the
// command fails with its fetch code and writes nothing, where the missing bytes once read as
// zero and passed for the token's. Replies that hold every byte a command reads still serve.
struct ShortReply {
    const char* name;
    int length;  // --reply-length, 0 for none
    std::vector<std::string> options;
    int delivered;  // bytes each reply brings
};

void PrintTo(const ShortReply& r, std::ostream* os) {
    *os << r.name;
}

class ShortReplyTest : public EmulatorTest, public ::testing::WithParamInterface<ShortReply> {};

TEST_P(ShortReplyTest, ACommandWhoseReplyStopsShortFailsAndWritesNothing) {
    soft_token::TokenState state;
    state.version = 0x0B;
    state.idFirst = 0x544B0001;
    state.idSecond = 0x00000001;
    state.aux = 0xA7;
    state.byteArea[5] = 0x3C;
    Emulator* token = StartEmulator(state, GetParam().length, GetParam().options);
    ASSERT_NE(token, nullptr);
    const char* path = token->node().c_str();
    const int delivered = GetParam().delivered;

    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, path), StatusOk);
    EXPECT_EQ(version, 0x0B);
    std::uint32_t first = 7;
    std::uint32_t second = 7;
    EXPECT_EQ(QueryDeviceId(&first, &second, path), StatusSendFailed);
    EXPECT_EQ(first, 7u) << "identity from a reply of " << delivered << " bytes";
    EXPECT_EQ(second, 7u);

    std::uint8_t value = 0xEE;
    EXPECT_EQ(ReadByte(&value, 5, kDefault, kDefault, path),
              delivered >= 2 ? StatusOk : StatusReceiveFailed);
    EXPECT_EQ(value, delivered >= 2 ? 0x3C : 0xEE);
    Bytes block(16, 0xEE);
    EXPECT_EQ(ReadBlock(block.data(), 0, 16, kDefault, kDefault, path), StatusReceiveFailed);
    EXPECT_EQ(block, Bytes(16, 0xEE));
    // The reset's status is reply byte 0: one byte is enough.
    EXPECT_EQ(ResetDevice(path), StatusOk);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ShortReplyTest,
    ::testing::Values(ShortReply{"OneByteAnswers", 0, {"--short-reply", "1"}, 1},
                      ShortReply{"ThreeByteAnswers", 0, {"--short-reply", "3"}, 3},
                      ShortReply{"TwoByteReplyReport", 2, {}, 2},
                      ShortReply{"ThreeByteReplyReport", 3, {}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::guest
