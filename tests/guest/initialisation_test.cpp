// SPDX-License-Identifier: MIT
// The tool's whole initialisation at library level against an emulated token: the version check,
// reset, the write password and the read password, 18 commands in all.
#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

using InitialisationTest = EmulatorTest;

constexpr soft_token::Password kNewPassword = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};

TEST_F(InitialisationTest, ResetAndBothPasswordsTakeEighteenCommands) {
    // A token in use: its write password is no longer the reset one.
    soft_token::TokenState used;
    used.version = 9;
    for (int k = 0; k < 8; ++k) {
        used.byteArea[static_cast<std::size_t>(soft_token::kWritePasswordField + k)] =
            static_cast<std::uint8_t>(0x10 + k);
    }
    Emulator* token = StartEmulator(used);
    ASSERT_NE(token, nullptr);
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    ASSERT_EQ(LocateDevice(0, path.data()), StatusOk);

    std::int32_t version = 0;
    ASSERT_EQ(QueryVersion(&version, path.data()), StatusOk);
    ASSERT_GE(version, 9);
    ASSERT_EQ(ResetDevice(path.data()), StatusOk);
    ASSERT_EQ(SetWritePassword("5B3E9C21", "5B3E9C21", "7d2a6e4c", "7d2a6e4c", path.data()),
              StatusOk);
    ASSERT_EQ(SetReadPassword("7D2A6E4C", "7D2A6E4C", "7D2A6E4C", "7D2A6E4C", path.data()),
              StatusOk);

    const soft_token::TokenState after = token->State();
    EXPECT_EQ(after.commandCount, 18u);
    EXPECT_EQ(after.commandsByCode[0x01], 1u);
    EXPECT_EQ(after.commandsByCode[0x20], 1u);
    EXPECT_EQ(after.commandsByCode[0x11], 16u);
    EXPECT_EQ(after.WritePassword(), kNewPassword);
    EXPECT_EQ(after.ReadPassword(), kNewPassword);
}

// The tool refuses tokens below version 9; the library reports the version as the token gives it.
TEST_F(InitialisationTest, TheVersionCheckSeesTheTokensVersion) {
    for (const int tokenVersion : {8, 9, 255}) {
        soft_token::TokenState state;
        state.version = tokenVersion;
        Emulator* token = StartEmulator(state);
        ASSERT_NE(token, nullptr);
        std::int32_t version = -1;
        ASSERT_EQ(QueryVersion(&version, token->node().c_str()), StatusOk);
        EXPECT_EQ(version, tokenVersion);
        EXPECT_TRUE(token->Stop());
    }
}

}  // namespace
}  // namespace tokendev::guest
