// SPDX-License-Identifier: MIT
// Interruption: a signal at any write of a password change is held until the change (and check's
// restore) is whole, so the token is never left with a password nobody knows; a batch stops
// before its next token and keeps the record of what it did.
#include <signal.h>

#include <csignal>
#include <utility>

#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::token::Password;
using tokendev::token::TokenState;

constexpr Password kResetWrite = {0x5B, 0x3E, 0x9C, 0x21, 0x5B, 0x3E, 0x9C, 0x21};
constexpr Password kNew = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
constexpr Password kFactory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};

// SIGINT, SIGTERM and SIGHUP in turn.
int SignalFor(int write) {
    constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    return kSignals[write % 3];
}

Env SignalAt(int write, Env env = {}) {
    return SignalAtPasswordWrite(write, SignalFor(write), std::move(env));
}

class Interruption : public TokenctlTest {
  protected:
    // A token whose user bytes are all distinct, so a pattern left behind shows.
    std::string MakeUserToken() {
        for (int i = 0; i < 496; ++i) {
            state_.byteArea[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        const std::string token = MakeToken("token", state_);
        UseTokens({token});
        return token;
    }
    TokenState state_;
};

TEST_F(Interruption, CheckFinishesItsPasswordChangeAndRestoreAtEverySignal) {
    // Writes 1..8 change the write password, 9..16 put it back.
    for (int write = 1; write <= 16; ++write) {
        SCOPED_TRACE(write);
        const std::string token = MakeUserToken();
        const auto result = Run({"check", "--destructive", "--yes"},
                                SignalAt(write, {{"TOKENCTL_PASSWORD", kResetPassword}}));
        EXPECT_EQ(result.exitCode, 128 + SignalFor(write)) << result.out << result.err;
        EXPECT_NE(result.out.find("interrupted by "), std::string::npos) << result.out;
        EXPECT_NE(result.out.find("PASS     write password restored"), std::string::npos)
            << result.out;

        const TokenState after = Load(token);
        EXPECT_EQ(after.WritePassword(), kResetWrite);
        EXPECT_EQ(after.byteArea, state_.byteArea);  // the user's bytes, both password fields
        EXPECT_EQ(after.commandsByCode[0x20], 0u) << "the reset after the stop was still run";
        // The original password still authorises a write.
        EXPECT_EQ(RunWithPassword({"write", "--yes", "472", "00"}).exitCode, 0);
    }
}

TEST_F(Interruption, PasswdCompletesTheChangeAtEverySignal) {
    for (int write = 1; write <= 8; ++write) {
        SCOPED_TRACE(write);
        const std::string token = MakeUserToken();
        const auto result = Run({"passwd", "write", "--yes"},
                                SignalAt(write, {{"TOKENCTL_PASSWORD", kResetPassword},
                                                 {"TOKENCTL_NEW_PASSWORD", "11223344 55667788"}}));
        EXPECT_EQ(result.exitCode, 128 + SignalFor(write)) << result.err;
        EXPECT_EQ(result.out, "write password changed\n");
        EXPECT_NE(result.err.find("interrupted by "), std::string::npos) << result.err;
        const TokenState after = Load(token);
        EXPECT_EQ(after.WritePassword(), kNew) << "the field holds a mix";
        EXPECT_EQ(Run({"write", "--yes", "0", "00"}, {{"TOKENCTL_PASSWORD", "11223344 55667788"}})
                      .exitCode,
                  0);
    }
}

// Under nohup a hangup is ignored, as asked: the change is not cut short, nor is the run.
TEST_F(Interruption, ASignalIgnoredWhenTokenctlStartedStaysIgnored) {
    const std::string token = MakeUserToken();
    // Ignored here, so ignored in the child from its start, as nohup leaves it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, &before), 0);
    const auto result =
        Run({"passwd", "write", "--yes"},
            SignalAtPasswordWrite(3, SIGHUP,
                                  {{"TOKENCTL_PASSWORD", kResetPassword},
                                   {"TOKENCTL_NEW_PASSWORD", "11223344 55667788"}}));
    ::sigaction(SIGHUP, &before, nullptr);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "write password changed\n");
    EXPECT_EQ(result.err.find("interrupted by "), std::string::npos) << result.err;
    EXPECT_EQ(Load(token).WritePassword(), kNew);
}

TEST_F(Interruption, InitAllStopsBeforeTheNextTokenWithTheRecordOfTheDoneOnes) {
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json);
        std::vector<std::string> tokens;
        for (std::uint32_t i = 1; i <= 3; ++i) {
            TokenState state;
            state.idSecond = i;
            tokens.push_back(MakeToken("t" + std::to_string(i), state));
        }
        UseTokens(tokens);
        // One after the other (init_test.cpp has tokens side by side). Each token takes 16
        // password-field writes; SIGINT at the second token's third.
        std::vector<std::string> args = {"init", "--all", "--yes", "--jobs", "1"};
        if (json) {
            args.push_back("--json");
        }
        const auto result = Run(args, SignalAtPasswordWrite(19, SIGINT));
        EXPECT_EQ(result.exitCode, 130) << result.err;
        EXPECT_EQ(Load(tokens[0]).WritePassword(), kFactory);
        EXPECT_EQ(Load(tokens[1]).WritePassword(), kFactory);
        EXPECT_EQ(Load(tokens[1]).ReadPassword(), kFactory);
        EXPECT_EQ(Load(tokens[2]).commandsByCode[0x20], 0u) << "the third token was started";
        if (json) {
            std::vector<nlohmann::json> lines;
            std::size_t from = 0;
            for (std::size_t end = result.out.find('\n'); end != std::string::npos;
                 from = end + 1, end = result.out.find('\n', from)) {
                lines.push_back(nlohmann::json::parse(result.out.substr(from, end - from)));
            }
            ASSERT_EQ(lines.size(), 3u) << result.out;
            EXPECT_EQ(lines[0]["id"]["second"], "00000001");
            EXPECT_EQ(lines[1]["id"]["second"], "00000002");
            EXPECT_EQ(lines[1]["ok"], true);
            EXPECT_EQ(lines[2]["record"], "summary");
            EXPECT_EQ(lines[2]["initialised"], 2);
            EXPECT_EQ(lines[2]["notRun"], 1);
            EXPECT_EQ(lines[2]["interrupted"], "SIGINT");
        } else {
            ExpectGolden("init_all_interrupted.txt", result.out);
        }
    }
}

}  // namespace
}  // namespace tokenctl::test
