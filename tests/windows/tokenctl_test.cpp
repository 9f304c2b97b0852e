// SPDX-License-Identifier: MIT
// tokenctl.exe under wine over virtual tokens: the Windows list separator, and raw bytes on
// standard output and input kept exactly (the C runtime's text mode would change \n into \r\n).
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "access_list.h"
#include "state_file.h"
#include "win_handle.h"

namespace tokendev::testing {
namespace {

using namespace std::chrono_literals;

// Two virtual tokens in fresh state files under the temporary folder.
class TokenctlTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
        const std::string stem =
            std::string(temp) + "tokenctl-" + std::to_string(GetCurrentProcessId()) + "-";
        for (const char* name : {"a.state", "b.state"}) {
            paths_.push_back(stem + name);
            ASSERT_TRUE(soft_token::StateFileToken(paths_.back()).Store(soft_token::TokenState{}));
        }
        // Drive letters hold a colon, so the list is separated by semicolons.
        environment_.emplace(L"TOKENDEV_VIRTUAL", Widen(paths_[0] + ";" + paths_[1]).c_str());
        // The default write password of a fresh virtual token.
        password_.emplace(L"TOKENCTL_PASSWORD", L"5B3E9C21 5B3E9C21");
    }
    void TearDown() override {
        for (const auto& path : paths_) {
            DeleteFileA(path.c_str());
            DeleteFileA((path + ".lock").c_str());
        }
        DeleteFileA(input_.c_str());
    }

    RunResult Tokenctl(const std::string& arguments) {
        return RunProgram(L"tokenctl.exe", Widen(arguments), 60s);
    }

    std::vector<std::string> paths_;
    std::string input_;
    std::optional<ScopedEnvironment> environment_;
    std::optional<ScopedEnvironment> password_;
};

TEST_F(TokenctlTest, ListsEveryTokenOfTheSemicolonSeparatedList) {
    const RunResult list = Tokenctl("--json list");
    ASSERT_EQ(list.exitCode, 0) << list.output;
    for (const auto& path : paths_) {
        std::string escaped;
        for (const char c : path)
            escaped += c == '\\' ? std::string("\\\\") : std::string(1, c);
        EXPECT_NE(list.output.find("\"" + escaped + "\""), std::string::npos)
            << path << " missing from " << list.output;
    }
}

TEST_F(TokenctlTest, RawBytesPassThroughStandardStreamsUnchanged) {
    const std::string bytes("\x0a\x0d\x1a\x00\xff\x0a", 6);
    ASSERT_EQ(Tokenctl("--yes --index 1 write 100 0a 0d 1a 00 ff 0a").exitCode, 0);
    const RunResult read = Tokenctl("--index 1 read 100 6 -o -");
    EXPECT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, bytes);

    // From a file, raw: the same six bytes come back from the first token.
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    input_ = std::string(temp) + "tokenctl-" + std::to_string(GetCurrentProcessId()) + ".bin";
    std::ofstream(input_, std::ios::binary) << bytes;
    ASSERT_EQ(Tokenctl("--yes --index 0 write 200 -i \"" + input_ + "\"").exitCode, 0);
    EXPECT_EQ(Tokenctl("--index 0 read 200 6 -o -").output, bytes);
}

// tokenctl reads a password file through the C runtime; the file's access list is checked all the
// same, and a file others may read is refused before anything is sent.
TEST_F(TokenctlTest, RefusesAPasswordFileOthersMayRead) {
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    input_ = std::string(temp) + "tokenctl-" + std::to_string(GetCurrentProcessId()) + ".pw";
    // The current write password, set again as the new one.
    std::ofstream(input_, std::ios::binary) << "5B3E9C21 5B3E9C21\n";
    const std::wstring file = Widen(input_);
    // Wherever access lists are kept at all (wine keeps them as the Unix mode), this one lets
    // everyone read the file.
    ASSERT_NE(
        SetAccessList(file, {{Who::User, FILE_ALL_ACCESS}, {Who::Everyone, FILE_GENERIC_READ}}),
        AccessListSet::Failed);
    const std::string change = "--yes --index 1 passwd write --password-file \"" + input_ +
                               "\" --new-password-file \"" + input_ + "\"";
    const RunResult refused = RunProgram(L"tokenctl.exe", Widen(change), 60s, true);
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("is not private"), std::string::npos) << refused.output;
    // Nothing was sent: neither token's memory changed.
    for (const auto& path : paths_) {
        const auto state = soft_token::StateFileToken(path).Load();
        ASSERT_TRUE(state.has_value()) << path;
        EXPECT_EQ(state->byteArea, soft_token::TokenState{}.byteArea) << path;
    }

    // Made private, the same file is used.
    if (!MakePrivate(file))
        GTEST_SKIP() << "refused as it should be; but this system cannot make a file private "
                        "through its access list (wine keeps only the Unix mode)";
    const RunResult accepted = RunProgram(L"tokenctl.exe", Widen(change), 60s, true);
    EXPECT_EQ(accepted.exitCode, 0) << accepted.output;
}

}  // namespace
}  // namespace tokendev::testing
