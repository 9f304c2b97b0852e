// SPDX-License-Identifier: MIT
// check: a token that keeps the contract passes every row; tokens that break one property fail
// exactly that row; and the check leaves memory and write password as it found them.
#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::TokenState;

class Check : public TokenctlTest {};

TEST_F(Check, AKeptContractPassesEveryRowAndChangesNothing) {
    TokenState state;
    for (int i = 0; i < 496; ++i) {
        state.byteArea[i] = static_cast<std::uint8_t>(i * 13);
    }
    const std::string token = MakeToken("token", state);
    UseTokens({token});
    const auto result = RunWithPassword({"check"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    ExpectGolden("check.txt", Scrub(result.out));

    const TokenState after = Load(token);
    EXPECT_EQ(after.byteArea, state.byteArea);  // memory and both password fields
}

TEST_F(Check, DestructiveAlsoChecksTheResetAndRestoresThePassword) {
    TokenState state;
    state.byteArea[504] = 0x42;  // a write password other than the reset one
    const std::string token = MakeToken("token", state);
    UseTokens({token});
    const Env env = {{"TOKENCTL_PASSWORD", "423E9C21 5B3E9C21"}};
    const auto result = Run({"check", "--destructive", "--yes", "--json"}, env);
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    ExpectGolden("check_destructive.json", result.out);
    EXPECT_EQ(Load(token).WritePassword(), state.WritePassword());
    EXPECT_EQ(Load(token).commandsByCode[0x20], 1u);
}

struct Breach {
    const char* name;
    std::function<void(TokenState&)> tweak;
    bool destructive;
    std::vector<std::string> failing;  // the rows that must fail; every other row passes
};

void PrintTo(const Breach& breach, std::ostream* os) {
    *os << breach.name;
}

class CheckBreaches : public TokenctlTest, public ::testing::WithParamInterface<Breach> {};

TEST_P(CheckBreaches, FailsExactlyTheBrokenProperty) {
    TokenState state;
    GetParam().tweak(state);
    const std::string token = MakeToken("token", state);
    UseTokens({token});
    std::vector<std::string> args = {"check", "--json", "--yes"};
    if (GetParam().destructive) {
        args.push_back("--destructive");
    }
    const auto result = RunWithPassword(args);
    EXPECT_EQ(result.exitCode, 9) << result.out << result.err;
    const auto doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc["ok"], false);
    for (const auto& row : doc["properties"]) {
        const bool expectFail =
            std::find(GetParam().failing.begin(), GetParam().failing.end(),
                      row["name"].get<std::string>()) != GetParam().failing.end();
        EXPECT_EQ(row["pass"], !expectFail) << row.dump();
    }
    const TokenState after = Load(token);
    EXPECT_EQ(std::vector<std::uint8_t>(after.byteArea.begin(), after.byteArea.begin() + 496),
              std::vector<std::uint8_t>(state.byteArea.begin(), state.byteArea.begin() + 496));
}

INSTANTIATE_TEST_SUITE_P(
    Contract, CheckBreaches,
    ::testing::Values(
        Breach{"BlockCommandsRefused",
               [](TokenState& s) { s.faults.refuseBlock = true; },
               false,
               {"block write, byte read", "byte write, block read"}},
        // A 16-byte report cannot carry an 8-byte block write or a 16-byte block read.
        Breach{"ShortReports",
               [](TokenState& s) { s.reportLength = 16; },
               false,
               {"block write, byte read", "byte write, block read", "report length >= 22"}},
        Breach{"ResetRefused",
               [](TokenState& s) { s.faults.refuseReset = true; },
               true,
               {"reset gives the reset write password"}},
        Breach{"ResetGivesAnotherPassword",
               [](TokenState& s) { s.resetWritePassword = {1, 2, 3, 4, 5, 6, 7, 8}; },
               true,
               {"reset gives the reset write password"}},
        // Writes 1..52 are the access probe (1), the block pattern (3), the byte pattern (24)
        // and the restore (24); write 55 is the third byte of the password change. It stops
        // part-way, and the check must still put the original password back.
        Breach{"PasswordChangeStopsPartWay",
               [](TokenState& s) { s.faults.refuseWriteAt = 55; },
               false,
               {"write password counts at once"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A password the token refuses at its first use is the user's mistake, not a breach: the check
// says so, exits with the refusal's code, and shows every row, those it could not run as not run.
struct Refusal {
    const char* name;
    const char* password;
    std::function<void(TokenState&)> tweak;
    bool destructive;
    const char* detail;  // in the "password accepted" row
};

void PrintTo(const Refusal& refusal, std::ostream* os) {
    *os << refusal.name;
}

class CheckRefusals : public TokenctlTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CheckRefusals, SayThePasswordIsWrongAndShowEveryRow) {
    const Refusal& c = GetParam();
    TokenState state;
    if (c.tweak) {
        c.tweak(state);
    }
    const std::string token = MakeToken("token", state);
    UseTokens({token});
    std::vector<std::string> args = {"check", "--yes"};
    if (c.destructive) {
        args.push_back("--destructive");
    }
    const Env env = {{"TOKENCTL_PASSWORD", c.password}};
    const auto text = Run(args, env);
    EXPECT_EQ(text.exitCode, 4) << text.out << text.err;
    EXPECT_NE(text.out.find("REFUSED  password accepted"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("the password is wrong"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("breaks the contract"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("FAIL"), std::string::npos) << text.out;

    args.push_back("--json");
    const auto json = Run(args, env);
    EXPECT_EQ(json.exitCode, 4) << json.err;
    const auto doc = nlohmann::json::parse(json.out);
    EXPECT_EQ(doc["ok"], false);
    EXPECT_EQ(doc["passwordRefused"], true);
    std::vector<std::string> names;
    for (const auto& row : doc["properties"]) {
        names.push_back(row["name"]);
    }
    std::vector<std::string> every = {"queries answer",         "password accepted",
                                      "block write, byte read", "byte write, block read",
                                      "memory restored",        "write password counts at once",
                                      "write password restored"};
    if (c.destructive) {
        every.push_back("reset gives the reset write password");
    }
    every.push_back("report length >= 22");
    EXPECT_EQ(names, every) << json.out;
    const auto& rows = doc["properties"];
    EXPECT_EQ(rows[0]["result"], "pass");
    EXPECT_EQ(rows[1]["result"], "refused");
    EXPECT_NE(rows[1]["detail"].get<std::string>().find(c.detail), std::string::npos)
        << rows[1].dump();
    for (std::size_t i = 2; i + 1 < rows.size(); ++i) {
        EXPECT_EQ(rows[i]["result"], "not run") << rows[i].dump();
        EXPECT_EQ(rows[i]["pass"], false) << rows[i].dump();
        EXPECT_EQ(rows[i]["detail"], "not run: the password was refused");
    }
    const TokenState after = Load(token);
    EXPECT_EQ(after.byteArea, state.byteArea);
    EXPECT_EQ(after.commandsByCode[0x20], 0u) << "the token was reset";
}

INSTANTIATE_TEST_SUITE_P(
    WrongPassword, CheckRefusals,
    ::testing::Values(
        Refusal{"NotAPasswordOfTheToken", "01234567 89ABCDEF", nullptr, false,
                "the token refused the password given at the first read"},
        Refusal{"NotAPasswordOfTheTokenDestructive", "01234567 89ABCDEF", nullptr, true,
                "the token refused the password given at the first read"},
        // The read password reads but does not write: the check needs the write password.
        Refusal{"TheReadPassword", "11223344 55667788",
                [](TokenState& s) {
                    const std::uint8_t read[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
                    std::copy(std::begin(read), std::end(read), s.byteArea.begin() + 496);
                },
                false, "the token refused it for a write"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokenctl::test
