// SPDX-License-Identifier: MIT
// check: a token that keeps the contract passes every row; tokens that break one property fail
// exactly that row; and the check leaves memory and write password as it found them.
#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::token::TokenState;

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

TEST_F(Check, WrongPasswordSkipsTheMemoryRows) {
    UseTokens({MakeToken("token")});
    const auto result = Run({"check", "--json"}, {{"TOKENCTL_PASSWORD", "01234567 89ABCDEF"}});
    EXPECT_EQ(result.exitCode, 9);
    const auto doc = nlohmann::json::parse(result.out);
    EXPECT_EQ(doc["properties"][0]["pass"], true);   // queries answer
    EXPECT_EQ(doc["properties"][1]["pass"], false);  // password accepted
    EXPECT_EQ(doc["properties"][2]["detail"], "not run: the password was not accepted");
}

}  // namespace
}  // namespace tokenctl::test
