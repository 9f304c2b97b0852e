// SPDX-License-Identifier: MIT
// Button17 ("初始化加密锁"): every outcome of the initialisation, each ending in one message box,
// with what reached the token and the state it is left in.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "expected_texts.h"
#include "tool_fixture.h"

namespace tokendev::tool::testing {
namespace {

using soft_token::Faults;
using soft_token::Password;
using soft_token::TokenState;

// Drives the tool's Button17 against a soft token built per case and checks the one message shown,
// how many commands of each code reached the token, and the passwords left behind. A click sends
// one version query, then for version 9 or above a reset, then eight byte writes for the write
// password and eight for the read password: 18 commands in all. Faults make the token refuse a
// byte write or lose a reply, so each case stops at a known command.
constexpr Password kFactory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
constexpr Password kReset = soft_token::kResetWritePassword;
constexpr Password kOtherReset = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr Password kOldRead = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

// The first n bytes of a, the rest of b.
Password Mixed(const Password& a, const Password& b, std::size_t n) {
    Password out = b;
    std::copy_n(a.begin(), n, out.begin());
    return out;
}

// Untouched compares the whole byte area with its state before the click; PasswordsAsGiven
// compares only the two password fields.
enum class After { Untouched, PasswordsAsGiven };

struct InitialiseCase {
    const char* name;
    int version;
    Faults faults;
    Password resetWrite;  // what the token's reset gives back
    std::string message;
    std::uint32_t commands;  // commands the click sends to the token
    After after;
    // Left empty and unchecked when after is Untouched.
    Password writeField;  // when PasswordsAsGiven
    Password readField;
};

// Lets gtest print a case by its name rather than by its bytes.
void PrintTo(const InitialiseCase& c, std::ostream* out) {
    *out << c.name;
}

// The token starts with a read password of its own, so "as the reset left it" is visible.
TokenState TokenFor(const InitialiseCase& c) {
    TokenState state;
    state.version = c.version;
    state.faults = c.faults;
    state.resetWritePassword = c.resetWrite;
    std::copy(kOldRead.begin(), kOldRead.end(),
              state.byteArea.begin() + soft_token::kReadPasswordField);
    return state;
}

// refuseWriteAt counts byte writes, while loseReplyAt counts every command. So refuseWriteAt = 4
// stops at command 6 (version, reset, writes 1 to 4), with three bytes already written.
// loseReplyAt = 5 is the third byte write: its byte lands, but its reply is lost and nothing
// follows.
const InitialiseCase kCases[] = {
    {"VersionReplyLost",
     9,
     {.loseReplyAt = 1},
     kReset,
     expected::kVersionFailed,
     1,
     After::Untouched,
     {},
     {}},
    {"Version0", 0, {}, kReset, expected::kVersionTooOld, 1, After::Untouched, {}, {}},
    {"Version8", 8, {}, kReset, expected::kVersionTooOld, 1, After::Untouched, {}, {}},
    {"ResetRefused",
     9,
     {.refuseReset = true},
     kReset,
     expected::kResetFailed,
     2,
     After::Untouched,
     {},
     {}},
    {"ResetReplyLost",
     9,
     {.loseReplyAt = 2},
     kReset,
     expected::kResetFailed,
     2,
     After::PasswordsAsGiven,
     kReset,
     kOldRead},
    // The reset gives back a write password other than ResetWritePassword: the first write of
    // the new write password is refused and nothing more is sent.
    {"WritePasswordRefusedAtFirstByte",
     9,
     {},
     kOtherReset,
     expected::kWritePasswordFailed,
     3,
     After::PasswordsAsGiven,
     kOtherReset,
     kOldRead},
    {"WritePasswordRefusedAtFourthByte",
     9,
     {.refuseWriteAt = 4},
     kReset,
     expected::kWritePasswordFailed,
     6,
     After::PasswordsAsGiven,
     Mixed(kFactory, kReset, 3),
     kOldRead},
    {"WritePasswordReplyLost",
     9,
     {.loseReplyAt = 5},
     kReset,
     expected::kWritePasswordFailed,
     5,
     After::PasswordsAsGiven,
     Mixed(kFactory, kReset, 3),
     kOldRead},
    {"ReadPasswordRefusedAtFirstByte",
     9,
     {.refuseWriteAt = 9},
     kReset,
     expected::kReadPasswordFailed,
     11,
     After::PasswordsAsGiven,
     kFactory,
     kOldRead},
    {"ReadPasswordRefusedAtLastByte",
     9,
     {.refuseWriteAt = 16},
     kReset,
     expected::kReadPasswordFailed,
     18,
     After::PasswordsAsGiven,
     kFactory,
     Mixed(kFactory, kOldRead, 7)},
    {"SuccessVersion9",
     9,
     {},
     kReset,
     expected::kInitialised,
     18,
     After::PasswordsAsGiven,
     kFactory,
     kFactory},
    {"SuccessVersion255",
     255,
     {},
     kReset,
     expected::kInitialised,
     18,
     After::PasswordsAsGiven,
     kFactory,
     kFactory},
};

class InitialiseOutcome : public ToolTest, public ::testing::WithParamInterface<InitialiseCase> {};

TEST_P(InitialiseOutcome, EndsInItsOneMessageAndLeavesTheTokenAsExpected) {
    const InitialiseCase& c = GetParam();
    const std::string token = MakeToken("token", TokenFor(c));
    AttachTokens({token});
    StartTool();
    const TokenState before = LoadToken(token);
    // Start-up sends nothing, so every count read after the click belongs to the click alone.
    ASSERT_EQ(before.commandCount, 0u) << "start-up must send no command";

    // Each outcome shows exactly one box, so the list must hold only that text.
    EXPECT_EQ(Click("Button17"), std::vector<std::string>{c.message});

    const TokenState after = LoadToken(token);
    EXPECT_EQ(after.commandCount, c.commands);
    EXPECT_EQ(after.commandsByCode[0x01], 1u) << "one version query per click";
    // A reset is sent only once the version check passes, which makes it the second command.
    EXPECT_EQ(after.commandsByCode[0x20], c.commands >= 2 ? 1u : 0u);
    // Every command after the version query and the reset is a byte write: 18 commands give 16
    // writes.
    EXPECT_EQ(after.commandsByCode[0x11], c.commands >= 3 ? c.commands - 2 : 0u);
    EXPECT_EQ(after.commandCount,
              after.commandsByCode[0x01] + after.commandsByCode[0x20] + after.commandsByCode[0x11])
        << "no command but version, reset and byte writes";
    // Only Untouched cases get the full byte-area comparison, so any write there fails.
    if (c.after == After::Untouched) {
        EXPECT_EQ(after.byteArea, before.byteArea);
    } else {
        EXPECT_EQ(after.WritePassword(), c.writeField);
        EXPECT_EQ(after.ReadPassword(), c.readField);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOutcome, InitialiseOutcome, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The token's counts keep growing across clicks, so after click k there are 18·k commands: 18, 36
// and 54.
TEST_F(ToolTest, RepeatedInitialisationSucceedsEachTimeBecauseEachStartsWithAReset) {
    const std::string token = MakeToken("token");
    AttachTokens({token});
    StartTool();
    for (int click = 1; click <= 3; ++click) {
        EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kInitialised});
        EXPECT_EQ(LoadToken(token).commandCount, 18u * static_cast<unsigned>(click));
    }
}

// The first click leaves a partly written write password. The second succeeds anyway and ends with
// the whole factory write password.
TEST_F(ToolTest, AfterAFailedInitialisationTheNextClickStartsAfreshAndSucceeds) {
    TokenState state;
    state.faults.refuseWriteAt = 4;  // the first click stops inside the write password
    const std::string token = MakeToken("token", state);
    AttachTokens({token});
    StartTool();
    EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kWritePasswordFailed});
    EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kInitialised});
    EXPECT_EQ(LoadToken(token).WritePassword(), kFactory);
}

TEST_F(ToolTest, PasswordSettingsReachTheToken) {
    TokenState state;
    state.resetWritePassword = kOtherReset;
    const std::string token = MakeToken("token", state);
    AttachTokens({token});
    // Each password is two groups of eight hex digits making eight bytes. Lower and upper case
    // give the same bytes, so write and read agree. resetWrite matches kOtherReset, the token's
    // reset password, which is why the write of the new password is accepted.
    const settings::PasswordSettings passwords{
        .resetWrite = {"11223344", "55667788"},
        .factoryWrite = {"0badcafe", "12345678"},
        .factoryRead = {"0BADCAFE", "12345678"},
    };
    StartTool(passwords);
    EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kInitialised});
    const Password set = {0x0B, 0xAD, 0xCA, 0xFE, 0x12, 0x34, 0x56, 0x78};
    const TokenState after = LoadToken(token);
    EXPECT_EQ(after.WritePassword(), set);
    EXPECT_EQ(after.ReadPassword(), set);
}

}  // namespace
}  // namespace tokendev::tool::testing
