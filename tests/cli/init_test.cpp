// SPDX-License-Identifier: MIT
// init: the window tool's sequence and messages, for one token and for every token (--all), with
// the password settings read the way the tool reads them.
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <set>

#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::Password;
using tokendev::soft_token::TokenState;

constexpr Password kFactory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
constexpr char kSuccess[] = "初始化成功。 \n";
constexpr char kTooOld[] =
    "只有版本号大于9的加密狗才能用软件初始化，小于9的只能寄回原厂用机器进行初始化。\n";

TokenState WithWritePassword(const Password& password) {
    TokenState state;
    std::copy(password.begin(), password.end(), state.byteArea.begin() + 504);
    return state;
}

// The records of a batch: one JSON object per line.
std::vector<nlohmann::json> JsonLines(const std::string& text) {
    std::vector<nlohmann::json> lines;
    std::size_t from = 0;
    for (std::size_t end = text.find('\n'); end != std::string::npos;
         from = end + 1, end = text.find('\n', from)) {
        lines.push_back(nlohmann::json::parse(text.substr(from, end - from)));
    }
    EXPECT_EQ(from, text.size()) << "output does not end in a newline";
    return lines;
}

class Init : public TokenctlTest {};

TEST_F(Init, ResetsAndSetsTheFactoryPasswords) {
    // A token whose passwords are unknown: the reset gives the way in.
    const std::string token = MakeToken("token", WithWritePassword({1, 2, 3, 4, 5, 6, 7, 8}));
    UseTokens({token});
    const auto result = Run({"init", "--yes"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, kSuccess);
    EXPECT_EQ(result.err, "");

    const TokenState state = Load(token);
    EXPECT_EQ(state.WritePassword(), kFactory);
    EXPECT_EQ(state.ReadPassword(), kFactory);
    // The identity query that names the token, then the tool's 18 commands: version, reset,
    // 8 + 8 single-byte writes.
    EXPECT_EQ(state.commandsByCode[0x02], 1u);
    EXPECT_EQ(state.commandsByCode[0x01], 1u);
    EXPECT_EQ(state.commandsByCode[0x20], 1u);
    EXPECT_EQ(state.commandsByCode[0x11], 16u);
    EXPECT_EQ(state.commandCount, 19u);

    // A second initialisation succeeds too, since it starts with a reset.
    const auto again = Run({"init", "--yes", "--json"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    ExpectGolden("init.json", again.out);
}

TEST_F(Init, RefusesVersionBelowNineAfterOnlyTheVersionQuery) {
    TokenState old;
    old.version = 8;
    const std::string token = MakeToken("old", old);
    UseTokens({token});
    const auto result = Run({"init", "--yes"});
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_EQ(result.out, kTooOld);
    EXPECT_NE(result.err.find("version 8 is below 9"), std::string::npos) << result.err;
    const TokenState state = Load(token);
    EXPECT_EQ(state.commandCount, 2u);  // the identity and the version query
    EXPECT_EQ(state.commandsByCode[0x01], 1u);
}

TEST_F(Init, VersionNineIsEnough) {
    TokenState nine;
    nine.version = 9;
    TokenState top;
    top.version = 255;
    UseTokens({MakeToken("nine", nine), MakeToken("top", top)});
    EXPECT_EQ(Run({"init", "--yes", "--index", "0"}).exitCode, 0);
    EXPECT_EQ(Run({"init", "--yes", "--index", "1"}).exitCode, 0);
}

TEST_F(Init, AllTokensWithATableAndTheFirstFailureAsExitCode) {
    TokenState old;
    old.version = 8;
    TokenState stubborn = WithWritePassword({9, 9, 9, 9, 9, 9, 9, 9});
    stubborn.faults.refuseReset = true;
    const std::string good = MakeToken("good", WithWritePassword({1, 1, 1, 1, 1, 1, 1, 1}));
    old.idSecond = 2;
    stubborn.idSecond = 3;
    const std::string tooOld = MakeToken("old", old);
    const std::string refuses = MakeToken("refuses", stubborn);
    UseTokens({good, tooOld, refuses});

    // One after the other, so the rows come in listing order.
    const auto result = Run({"init", "--all", "--yes", "--jobs", "1"});
    EXPECT_EQ(result.exitCode, 4) << result.err;
    ExpectGolden("init_all.txt", result.out);

    EXPECT_EQ(Load(good).WritePassword(), kFactory);
    // The listing's version and identity queries (it shows no aux byte), then the version query
    // only.
    EXPECT_EQ(Load(tooOld).commandCount, 3u);
    EXPECT_EQ(Load(tooOld).commandsByCode[0x05], 0u);
    EXPECT_EQ(Load(tooOld).commandsByCode[0x01], 2u);
    const TokenState refused = Load(refuses);
    EXPECT_EQ(refused.WritePassword(), (Password{9, 9, 9, 9, 9, 9, 9, 9}));
    EXPECT_EQ(refused.commandsByCode[0x11], 0u);  // no password command after the failed reset

    const auto json = Run({"init", "--all", "--yes", "--json", "--jobs", "1"});
    EXPECT_EQ(json.exitCode, 4);
    ExpectGolden("init_all.json", json.out);
    const auto lines = JsonLines(json.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0]["id"]["first"], "544B0001");
    EXPECT_EQ(lines[1]["step"], "version");
    EXPECT_EQ(lines[2]["step"], "ResetDevice");
    EXPECT_EQ(lines[2]["message"], "初始化错误");
    // A failed token carries the error object too.
    EXPECT_EQ(lines[2]["error"]["kind"], "refused");
    EXPECT_EQ(lines[2]["error"]["status"], "StatusWriteRefused");
    EXPECT_FALSE(lines[1]["error"].contains("status")) << "the version floor is no library status";
    EXPECT_FALSE(lines[0].contains("error"));
    EXPECT_EQ(lines[3]["record"], "summary");
    EXPECT_EQ(lines[3]["initialised"], 1);
    EXPECT_EQ(lines[3]["failed"], 2);
}

TEST_F(Init, AllSucceedingExitsZero) {
    UseTokens({MakeToken("a"), MakeToken("b")});
    const auto result = Run({"init", "--all", "--yes", "--json"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const auto lines = JsonLines(result.out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2]["ok"], true);
    EXPECT_EQ(lines[2]["initialised"], 2);
}

TEST_F(Init, WatchInitialisesTheAttachedTokensOnceUntilASignal) {
    // Virtual tokens are all attached at the start; the signal comes at the last token's last
    // password write, so it is finished first and the watch then ends.
    const struct {
        std::vector<int> versions;
        int signalAtWrite;
        int signal;
        int exitCode;
        int initialised;
        int failed;
    } cases[] = {
        {{9, 9}, 32, SIGINT, 0, 2, 0},
        {{9, 9}, 32, SIGTERM, 0, 2, 0},  // as a service manager stops it
        {{8, 9}, 16, SIGINT, 4, 1, 1},   // the refused token counts, and only once
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.signalAtWrite) + ":" + std::to_string(c.signal));
        std::vector<std::string> tokens;
        for (std::size_t i = 0; i < c.versions.size(); ++i) {
            TokenState state;
            state.version = c.versions[i];
            state.idSecond = static_cast<std::uint32_t>(i + 1);
            tokens.push_back(MakeToken("w" + std::to_string(i), state));
        }
        UseTokens(tokens);
        // One after the other, so the records come in listing order.
        const auto result = Run({"init", "--watch", "--yes", "--json", "--jobs", "1"},
                                SignalAtPasswordWrite(c.signalAtWrite, c.signal));
        EXPECT_EQ(result.exitCode, c.exitCode) << result.err;
        const auto lines = JsonLines(result.out);
        ASSERT_EQ(lines.size(), c.versions.size() + 1) << result.out;
        for (std::size_t i = 0; i < c.versions.size(); ++i) {
            EXPECT_EQ(lines[i]["path"], tokens[i]);
            EXPECT_EQ(lines[i]["id"]["second"], "0000000" + std::to_string(i + 1));
            EXPECT_TRUE(lines[i]["time"].get<std::string>().ends_with("Z"));
            EXPECT_EQ(Load(tokens[i]).commandsByCode[0x01], 1u) << "initialised more than once";
        }
        EXPECT_EQ(lines.back()["record"], "summary");
        EXPECT_EQ(lines.back()["initialised"], c.initialised);
        EXPECT_EQ(lines.back()["failed"], c.failed);
        EXPECT_EQ(lines.back()["interrupted"], c.signal == SIGINT ? "SIGINT" : "SIGTERM");
        EXPECT_EQ(Load(tokens.back()).WritePassword(), kFactory);
    }
}

TEST_F(Init, UsesThePasswordSettingsFile) {
    // The same settings file the window tool reads.
    ::mkdir((dir() + "/config/tokendev").c_str(), 0700);
    WriteFile("config/tokendev/settings",
              "ResetWritePassword = 01020304 05060708\n"
              "FactoryWritePassword = a1b2c3d4 e5f60718\n"
              "FactoryReadPassword = A1B2C3D4 E5F60718\n",
              0600);
    TokenState state;
    state.resetWritePassword = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::string token = MakeToken("custom", state);
    UseTokens({token});
    const auto result = Run({"init", "--yes"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const Password custom = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    EXPECT_EQ(Load(token).WritePassword(), custom);
    EXPECT_EQ(Load(token).ReadPassword(), custom);

    // With the default settings the reset password does not fit this token.
    std::remove((dir() + "/config/tokendev/settings").c_str());
    const auto wrong = Run({"init", "--yes"});
    EXPECT_EQ(wrong.exitCode, 4);
    EXPECT_EQ(wrong.out, "设置写密码错误。\n");
    EXPECT_NE(wrong.err.find("SetWritePassword: StatusWriteRefused (-82)"), std::string::npos);
}

TEST_F(Init, LostReplyAtEachStepGivesThatStepsMessage) {
    // Command k loses its reply: 1 the identity query (the token is then named without it),
    // 2 version, 3 reset, 4..11 write password, 12..19 read password.
    const struct {
        std::uint32_t command;
        int exitCode;
        const char* message;
    } steps[] = {{1, 0, kSuccess},
                 {2, 5, "返回版本号错误\n"},
                 {3, 5, "初始化错误\n"},
                 {4, 5, "设置写密码错误。\n"},
                 {11, 5, "设置写密码错误。\n"},
                 {12, 5, "设置读密码错误。\n"},
                 {19, 5, "设置读密码错误。\n"}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.command);
        TokenState state;
        state.faults.loseReplyAt = step.command;
        UseTokens({MakeToken("lossy", state)});
        const auto result = Run({"init", "--yes"});
        EXPECT_EQ(result.exitCode, step.exitCode) << result.err;
        EXPECT_EQ(result.out, step.message);
    }
}

TEST_F(Init, JobsIsABoundOfOneToSixtyFourForABatch) {
    const std::string token = MakeToken("token");
    UseTokens({token});
    const std::vector<std::string> refused[] = {
        {"init", "--yes", "--jobs", "2"},  // one token: nothing to run side by side
        {"init", "--all", "--yes", "--jobs", "0"},
        {"init", "--all", "--yes", "--jobs", "65"},
        {"--trace", "init", "--all", "--yes", "--jobs", "2"},  // its lines would interleave
    };
    for (const auto& args : refused) {
        SCOPED_TRACE(args.back());
        const auto result = Run(args);
        EXPECT_EQ(result.exitCode, 2) << result.err;
        EXPECT_NE(result.err.find("--jobs"), std::string::npos) << result.err;
    }
    EXPECT_EQ(Load(token).commandsByCode[0x20], 0u) << "a refused command reset the token";
    const auto traced = Run({"--trace", "init", "--all", "--yes", "--jobs", "1"});
    EXPECT_EQ(traced.exitCode, 0) << traced.err;
}

// Tokens side by side (init --all, init --watch): every token reported once, as it is done, and
// told apart although all have the same identity; a failing token stops none of the others;
// Ctrl+C lets the tokens in flight finish and leaves the rest untouched.
struct SideBySideCase {
    const char* name;
    bool watch;
    int tokens;
    int jobs;           // 0: the default
    int failing;        // the index of a token of version 8, -1 for none
    int signalAtWrite;  // SIGINT after this password-field write of the run, 0 for none
    int started;        // the tokens started: the first ones in listing order
};

void PrintTo(const SideBySideCase& c, std::ostream* os) {
    *os << c.name;
}

class SideBySide : public TokenctlTest, public ::testing::WithParamInterface<SideBySideCase> {};

TEST_P(SideBySide, EveryTokenOnceWithTheSummary) {
    const SideBySideCase& c = GetParam();
    std::vector<std::string> tokens;
    for (int i = 0; i < c.tokens; ++i) {
        TokenState state = WithWritePassword({1, 2, 3, 4, 5, 6, 7, 8});
        if (i == c.failing) {
            state.version = 8;
        }
        tokens.push_back(MakeToken("t" + std::to_string(i), state));
    }
    UseTokens(tokens);
    std::vector<std::string> args = {"init", c.watch ? "--watch" : "--all", "--yes", "--json"};
    if (c.jobs > 0) {
        args.insert(args.end(), {"--jobs", std::to_string(c.jobs)});
    }
    const auto result =
        Run(args, c.signalAtWrite > 0 ? SignalAtPasswordWrite(c.signalAtWrite, SIGINT) : Env{});
    const bool failed = c.failing >= 0 && c.failing < c.started;
    const int notRun = c.tokens - c.started;
    // A watch ends by its signal as a matter of course.
    const int exitCode = !c.watch && c.signalAtWrite > 0 ? 130 : failed ? 4 : 0;
    EXPECT_EQ(result.exitCode, exitCode) << result.err;

    const auto lines = JsonLines(result.out);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.started) + 1) << result.out;
    std::set<std::string> reported;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto& line = lines[i];
        EXPECT_EQ(line["record"], "token");
        EXPECT_EQ(line["id"]["second"], "00000001");  // one identity for all: told apart by path
        const std::string path = line["path"];
        EXPECT_TRUE(reported.insert(path).second) << path << " reported twice";
        const auto at = std::find(tokens.begin(), tokens.end(), path) - tokens.begin();
        EXPECT_LT(at, c.started) << path << " was started after the signal";
        EXPECT_EQ(line["index"], c.watch ? nlohmann::json(nullptr) : nlohmann::json(at));
        EXPECT_EQ(line["ok"], at != c.failing) << line.dump();
    }
    const auto& summary = lines.back();
    EXPECT_EQ(summary["record"], "summary");
    EXPECT_EQ(summary["tokens"], c.tokens);
    EXPECT_EQ(summary["initialised"], c.started - (failed ? 1 : 0));
    EXPECT_EQ(summary["failed"], failed ? 1 : 0);
    EXPECT_EQ(summary["notRun"], notRun);
    EXPECT_EQ(summary["ok"], !failed && notRun == 0);
    EXPECT_EQ(summary["interrupted"],
              c.signalAtWrite > 0 ? nlohmann::json("SIGINT") : nlohmann::json(nullptr));

    for (int i = 0; i < c.tokens; ++i) {
        SCOPED_TRACE(tokens[i]);
        const TokenState state = Load(tokens[i]);
        if (i < c.started && i != c.failing) {
            // Finished whole, whatever signal came while it was in flight.
            EXPECT_EQ(state.WritePassword(), kFactory);
            EXPECT_EQ(state.ReadPassword(), kFactory);
            EXPECT_EQ(state.commandsByCode[0x20], 1u);
        } else {
            EXPECT_EQ(state.commandsByCode[0x20], 0u) << "reset, though not to be initialised";
            EXPECT_EQ(state.WritePassword(), (Password{1, 2, 3, 4, 5, 6, 7, 8}));
        }
    }
}

// A watch ends by the signal at the last password write of its last token.
INSTANTIATE_TEST_SUITE_P(
    Init, SideBySide,
    ::testing::Values(SideBySideCase{"all_one", false, 1, 0, -1, 0, 1},
                      SideBySideCase{"all_two", false, 2, 0, -1, 0, 2},
                      SideBySideCase{"all_eight", false, 8, 0, -1, 0, 8},
                      SideBySideCase{"all_eight_one_failing", false, 8, 0, 2, 0, 8},
                      SideBySideCase{"all_two_failing_first", false, 2, 0, 0, 0, 2},
                      SideBySideCase{"all_eight_three_at_once", false, 8, 3, 6, 0, 8},
                      SideBySideCase{"all_one_ctrl_c_in_flight", false, 1, 0, -1, 5, 1},
                      SideBySideCase{"all_two_ctrl_c_in_flight", false, 2, 0, -1, 20, 2},
                      SideBySideCase{"all_eight_ctrl_c_two_in_flight", false, 8, 2, -1, 3, 2},
                      SideBySideCase{"watch_one", true, 1, 0, -1, 16, 1},
                      SideBySideCase{"watch_two", true, 2, 0, -1, 32, 2},
                      SideBySideCase{"watch_eight", true, 8, 0, -1, 128, 8},
                      SideBySideCase{"watch_eight_one_failing", true, 8, 0, 5, 112, 8},
                      SideBySideCase{"watch_eight_two_at_once", true, 8, 2, -1, 128, 8},
                      SideBySideCase{"watch_eight_ctrl_c_three_in_flight", true, 8, 3, -1, 5, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokenctl::test
