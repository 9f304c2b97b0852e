// SPDX-License-Identifier: MIT
// token-emulator's command line and start-up failures, which need no kernel device: the state
// file is read, and a corrupt one refused untouched, before /dev/uhid is opened.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exitCode = -1;
    std::string output;  // stdout and stderr
};

Outcome RunEmulator(const std::string& arguments) {
    Outcome run;
    const std::string command = std::string(TOKEN_EMULATOR_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr)
        run.output += chunk.data();
    const int status = ::pclose(pipe);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

TEST(EmulatorCommandLineTest, HelpShowsUsageAndSucceeds) {
    const Outcome run = RunEmulator("--help");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("Usage: token-emulator"), std::string::npos) << run.output;
}

TEST(EmulatorCommandLineTest, UsageErrorsExitWithTwo) {
    for (const char* arguments : {"--bogus", "--uniq", "a.state b.state"}) {
        const Outcome run = RunEmulator(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments;
        EXPECT_NE(run.output.find("token-emulator:"), std::string::npos) << run.output;
    }
}

TEST(EmulatorCommandLineTest, ACorruptStateFileIsRefusedAndLeftAsItWas) {
    const fs::path file =
        fs::temp_directory_path() / ("emulator-cli-" + std::to_string(::getpid()) + ".state");
    const std::string corrupt = "tokendev-virtual-token 1\nversion 9000\n";
    std::ofstream(file) << corrupt;
    const Outcome run = RunEmulator(file.string());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("cannot read the state file"), std::string::npos) << run.output;
    std::stringstream left;
    left << std::ifstream(file).rdbuf();
    EXPECT_EQ(left.str(), corrupt);
    fs::remove(file);
}

}  // namespace
