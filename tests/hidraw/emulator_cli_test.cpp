// SPDX-License-Identifier: MIT
// token-emulator's command line and start-up failures, which need no kernel device: the state
// file is claimed and read, and a corrupt or claimed one refused untouched, before /dev/uhid is
// opened.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "claimed_file.h"
#include "run_command.h"
#include "state_file.h"

namespace {

namespace fs = std::filesystem;

using Outcome = tokendev::testing::CommandRun;

// Runs the built emulator through a shell with stderr sent into stdout, so output holds both
// streams; the arguments are pasted in as words for the shell to split.
Outcome RunEmulator(const std::string& arguments) {
    return tokendev::testing::RunCommand(std::string(TOKEN_EMULATOR_PATH) + " " + arguments +
                                         " 2>&1");
}

TEST(EmulatorCommandLineTest, HelpShowsUsageAndSucceeds) {
    const Outcome run = RunEmulator("--help");
    EXPECT_EQ(run.exitCode, 0);
    // Only the usage heading is searched for, not the whole text.
    EXPECT_NE(run.output.find("Usage: token-emulator"), std::string::npos) << run.output;
}

TEST(EmulatorCommandLineTest, UsageErrorsExitWithTwo) {
    // Beyond the parser's unit cases, this list also takes shapes such as 3689-8763, :8763,
    // 3689:87631, a port left empty after the colon, and port 65536; each must exit 2 with a
    // message starting token-emulator:.
    for (const char* arguments : {"--bogus",
                                  "--uniq",
                                  "a.state b.state",
                                  "--reply-length",
                                  "--reply-length 1x",
                                  "--reply-length 1",
                                  "--reply-length 66",
                                  "--id",
                                  "--id 3689",
                                  "--id 3689-8763",
                                  "--id 36g9:8763",
                                  "--id 3689:87631",
                                  "--id :8763",
                                  "--short-reply",
                                  "--short-reply -1",
                                  "--short-reply 66",
                                  "--reply-length 22 --short-reply 23",
                                  "--stall --no-answer",
                                  "--listen",
                                  "--listen ::1",
                                  "--listen 127.0.0.1:",
                                  "--listen 127.0.0.1:65536",
                                  "--usbip --listen 127.0.0.1"}) {
        const Outcome run = RunEmulator(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments;
        EXPECT_NE(run.output.find("token-emulator:"), std::string::npos) << run.output;
    }
}

// Without the vhci-hcd module (or as an ordinary user) --usbip says what is missing and ends.
TEST(EmulatorCommandLineTest, UsbipWithoutItsControllerSaysWhatIsMissing) {
    // The vhci_hcd.0 platform device being present means the controller is there, where --usbip
    // could start and this failure would not show.
    if (fs::exists("/sys/devices/platform/vhci_hcd.0"))
        GTEST_SKIP() << "this machine has a USB/IP host controller";
    const Outcome run = RunEmulator("--usbip");
    // Exit 1, not the usage code 2: the command line is valid, and what is missing is the host
    // controller.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("load the vhci-hcd module"), std::string::npos) << run.output;
}

class EmulatorStateFileTest : public ::testing::Test {
  protected:
    // TearDown runs even after a failed assertion, so no state file is left behind.
    void TearDown() override { fs::remove(file_); }
    std::string Content() const {
        std::stringstream left;
        left << std::ifstream(file_).rdbuf();
        return left.str();
    }
    // The process id in the name keeps concurrent runs of this test binary off the same file.
    const fs::path file_ =
        fs::temp_directory_path() / ("emulator-cli-" + std::to_string(::getpid()) + ".state");
};

TEST_F(EmulatorStateFileTest, ACorruptStateFileIsRefusedAndLeftAsItWas) {
    // A file that starts like a state file but names an unsupported version.
    const std::string corrupt = "tokendev-virtual-token 1\nversion 9000\n";
    std::ofstream(file_) << corrupt;
    const Outcome run = RunEmulator(file_.string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find(file_.string() + " is not a valid state file"), std::string::npos)
        << run.output;
    // Refusing leaves the bytes exactly as they were written.
    EXPECT_EQ(Content(), corrupt);
}

// What a running emulator holds (its claim) keeps a second one from starting on the same file.
TEST_F(EmulatorStateFileTest, AStateFileClaimedByAnotherEmulatorIsRefused) {
    const std::string state = tokendev::soft_token::FormatState(tokendev::soft_token::TokenState{});
    std::ofstream(file_) << state;
    // This test process holds the claim until running goes out of scope, which is after the
    // emulator has been run and checked.
    tokendev::soft_token::ClaimedFile running;
    ASSERT_EQ(running.Claim(file_.string()), tokendev::soft_token::ClaimedFile::Status::kClaimed);
    const Outcome run = RunEmulator(file_.string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("token-emulator: the state file " + file_.string() +
                              " is in use by another token-emulator"),
              std::string::npos)
        << run.output;
    // The refused emulator left the claimed file's content unchanged.
    EXPECT_EQ(Content(), state);
}

}  // namespace
