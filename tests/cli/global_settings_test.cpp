// SPDX-License-Identifier: MIT
// What applies to every command: the settings tokenctl takes from its environment
// (TOKENDEV_VIRTUAL in a build without virtual tokens, TOKENCTL_WAIT_NOTICE) and the options that
// may stand before the command.
#include <optional>

#include <nlohmann/json.hpp>

#include "exit_codes.h"
#include "tokenctl_fixture.h"
#include "virtual_tokens.h"
#include "wait_notice.h"

namespace tokenctl::test {
namespace {

// A user who sets TOKENDEV_VIRTUAL means a virtual token: a library without them must not let a
// command go on to the real tokens. (The release build's own run: tests/production.)
TEST(VirtualTokensRefusal, WheneverTheVariableIsSetForALibraryWithoutThem) {
    struct Case {
        const char* value;
        bool libraryHasThem;
        bool refused;
    };
    for (const Case& c :
         {Case{nullptr, false, false}, Case{"/t/a.state", false, true}, Case{"", false, true},
          Case{"/t/a.state", true, false}, Case{nullptr, true, false}}) {
        const auto refusal = VirtualTokensRefusal(c.value, c.libraryHasThem);
        EXPECT_EQ(refusal.has_value(), c.refused)
            << (c.value != nullptr ? c.value : "(unset)") << " " << c.libraryHasThem;
        if (refusal) {
            EXPECT_NE(refusal->find("no token was used"), std::string::npos) << *refusal;
        }
    }
}

TEST(WaitNoticePatience, SecondsOrOffAndNothingElse) {
    using std::chrono::milliseconds;
    EXPECT_EQ(WaitNoticePatience(nullptr), milliseconds(1000));
    EXPECT_EQ(WaitNoticePatience("1"), milliseconds(1000));
    EXPECT_EQ(WaitNoticePatience("30"), milliseconds(30000));
    EXPECT_EQ(WaitNoticePatience("off"), std::nullopt);
    for (const char* bad : {"", "0", "-1", "1.5", "2s", "OFF", "86401", "99999999999999999999"}) {
        EXPECT_THROW(WaitNoticePatience(bad), CliError) << bad;
    }
}

class GlobalSettings : public OneTokenTest {};

TEST_F(GlobalSettings, AWaitNoticeSettingThatIsNoneIsRefusedBeforeTheTokenIsReached) {
    const auto result = Run({"--json", "info"}, {{"TOKENCTL_WAIT_NOTICE", "soon"}});
    EXPECT_EQ(result.exitCode, 2) << result.err;
    EXPECT_NE(result.err.find("TOKENCTL_WAIT_NOTICE must be a whole number of seconds"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(nlohmann::json::parse(result.out)["error"]["kind"], "usage");
    EXPECT_EQ(Load(token_).commandCount, 0u);
}

// The README's `tokenctl --yes --password-file F read 0 4`: the password files may stand before
// the command as well as after it; a command that takes no password refuses them rather than
// ignoring them.
TEST_F(GlobalSettings, PasswordFilesStandBeforeOrAfterTheCommand) {
    const std::string file = WriteFile("pw", std::string(kResetPassword) + "\n", 0600);
    const std::string newFile = WriteFile("new", "11223344 55667788\n", 0600);
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--yes", "--password-file", file, "read", "0", "4"},
             {"--yes", "read", "0", "4", "--password-file", file}}) {
        const auto result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_NE(result.out.find("0x0000"), std::string::npos) << result.out;
    }
    const auto passwd =
        Run({"--yes", "--password-file", file, "--new-password-file", newFile, "passwd", "write"});
    EXPECT_EQ(passwd.exitCode, 0) << passwd.err;
    EXPECT_EQ(Load(token_).commandsByCode[0x11], 8u);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--password-file", file, "list"},
             {"--new-password-file", newFile, "--yes", "write", "0", "de"}}) {
        const auto refused = Run(args);
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_NE(refused.err.find(" takes no --"), std::string::npos) << refused.err;
    }
}

}  // namespace
}  // namespace tokenctl::test
