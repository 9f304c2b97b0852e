// SPDX-License-Identifier: MIT
// Which token a command works on: with several attached, a command on one token never picks one
// by itself, and neither does an identity that several tokens share.
#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::TokenState;

constexpr std::uint8_t kIdentityQuery = 0x02;
constexpr std::uint8_t kReset = 0x20;

TokenState WithIdentity(std::uint32_t second) {
    TokenState state;
    state.idSecond = second;
    return state;
}

class TokenChoice : public TokenctlTest {
  protected:
    void SetUp() override {
        TokenctlTest::SetUp();
        first_ = MakeToken("first", WithIdentity(1));
        second_ = MakeToken("second", WithIdentity(2));
        UseTokens({first_, second_});
    }
    // Nothing but the identity query reached the token.
    void ExpectUntouched(const std::string& token, const std::string& what) {
        const TokenState after = Load(token);
        EXPECT_EQ(after.commandCount, after.commandsByCode[kIdentityQuery]) << what;
    }

    std::string first_;
    std::string second_;
};

struct OneTokenCommand {
    const char* name;
    std::vector<std::string> args;
};

void PrintTo(const OneTokenCommand& c, std::ostream* os) {
    *os << c.name;
}

// The commands that act on one token, the read-only ones included: a read hands the token a
// password and returns its memory, and info's identity is what a script keys on, so a wrong
// guess would mislead as much as a wrong write.
const OneTokenCommand kOneTokenCommands[] = {
    {"Info", {"info"}},
    {"Read", {"read", "0", "4"}},
    {"Write", {"--yes", "write", "0", "de", "ad"}},
    {"PasswdWrite", {"--yes", "passwd", "write"}},
    {"PasswdRead", {"--yes", "passwd", "read"}},
    {"Reset", {"--yes", "reset"}},
    {"Init", {"--yes", "init"}},
    {"Check", {"check"}},
    {"CheckDestructive", {"--yes", "check", "--destructive"}},
#if defined(__linux__)
    {"Hold", {"hold"}},
#endif
};

class SeveralTokens : public TokenChoice, public ::testing::WithParamInterface<OneTokenCommand> {};

TEST_P(SeveralTokens, ACommandOnOneTokenNamesThemAndTouchesNone) {
    // Standard error is compared whole: no waiting note on a loaded machine.
    const Env passwords = {{"TOKENCTL_PASSWORD", kResetPassword},
                           {"TOKENCTL_NEW_PASSWORD", "11223344 55667788"},
                           {"TOKENCTL_WAIT_NOTICE", "off"}};
    const auto human = Run(GetParam().args, passwords);
    EXPECT_EQ(human.exitCode, 10) << human.err;
    EXPECT_EQ(human.out, "");
    EXPECT_EQ(human.err,
              "tokenctl: 2 tokens are attached and none was chosen; choose one with --index N, "
              "--id \"FIRST SECOND\" or --path PATH (nothing was sent to any of them but the "
              "identity query)\n"
              "INDEX  ID                 PATH\n"
              "0      544B0001 00000001  " +
                  first_ +
                  "\n"
                  "1      544B0001 00000002  " +
                  second_ + "\n");
    ExpectUntouched(first_, "first");
    ExpectUntouched(second_, "second");

    auto args = GetParam().args;
    args.push_back("--json");
    const auto json = Run(args, passwords);
    EXPECT_EQ(json.exitCode, 10);
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["error"]["kind"], "several-tokens");
    EXPECT_EQ(doc["error"]["exitCode"], 10);
    ASSERT_EQ(doc["tokens"].size(), 2u) << json.out;
    EXPECT_EQ(doc["tokens"][1]["path"], second_);
    EXPECT_EQ(doc["tokens"][1]["id"]["second"], "00000002");
    ExpectUntouched(first_, "first, --json");
}

INSTANTIATE_TEST_SUITE_P(NoneChosen, SeveralTokens, ::testing::ValuesIn(kOneTokenCommands),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of the three ways to name a token reaches that one alone.
TEST_F(TokenChoice, IndexIdOrPathReachesTheTokenNamed) {
    const std::vector<std::vector<std::string>> choices = {
        {"--index", "1"}, {"--id", "544B0001 00000002"}, {"--path", ""}};
    for (auto choice : choices) {
        MakeToken("first", WithIdentity(1));
        MakeToken("second", WithIdentity(2));
        if (choice[0] == "--path") {
            choice[1] = second_;
        }
        std::vector<std::string> args = {"--yes", "reset"};
        args.insert(args.end(), choice.begin(), choice.end());
        const auto result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << choice[0] << ": " << result.err;
        EXPECT_EQ(Load(second_).commandsByCode[kReset], 1u) << choice[0];
        EXPECT_EQ(Load(first_).commandsByCode[kReset], 0u) << choice[0];
    }
}

// Two tokens with one identity (two tokens from one batch, or a copied state file): the identity
// names neither, and the refusal lists just those two.
TEST_F(TokenChoice, AnIdentityOfSeveralTokensIsRefusedLikeNoChoice) {
    const std::string twin = MakeToken("twin", WithIdentity(1));
    UseTokens({first_, second_, twin});
    const auto result = Run({"--yes", "reset", "--id", "544B0001 00000001"});
    EXPECT_EQ(result.exitCode, 10) << result.err;
    EXPECT_NE(result.err.find("2 attached tokens have the identity 544B0001 00000001"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("0      544B0001 00000001  " + first_ + "\n"), std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("2      544B0001 00000001  " + twin + "\n"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.err.find(second_), std::string::npos) << result.err;
    for (const auto& token : {first_, second_, twin}) {
        EXPECT_EQ(Load(token).commandsByCode[kReset], 0u) << token;
    }
}

// The commands made for many tokens take them all, as before.
TEST_F(TokenChoice, ListAndInitAllTakeEveryToken) {
    const auto list = Run({"--json", "list"});
    EXPECT_EQ(list.exitCode, 0) << list.err;
    EXPECT_EQ(nlohmann::json::parse(list.out)["tokens"].size(), 2u);
    const auto all = Run({"--yes", "init", "--all"});
    EXPECT_EQ(all.exitCode, 0) << all.err;
    EXPECT_EQ(Load(first_).commandsByCode[kReset], 1u);
    EXPECT_EQ(Load(second_).commandsByCode[kReset], 1u);
}

// With a single token attached there is nothing to choose.
TEST_F(TokenChoice, TheOnlyTokenNeedsNoChoice) {
    UseTokens({second_});
    const auto result = Run({"--yes", "reset"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Load(second_).commandsByCode[kReset], 1u);
}

}  // namespace
}  // namespace tokenctl::test
