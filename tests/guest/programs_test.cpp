// SPDX-License-Identifier: MIT
// The project's programs see an emulated token through the kernel like a real one.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"
#include "node_descriptors.h"

namespace tokendev::guest {
namespace {

using ProgramsTest = EmulatorTest;

TEST_F(ProgramsTest, TokenctlListsTheTokenAtItsHidrawNode) {
#ifndef TOKENCTL_PATH
    GTEST_SKIP() << "tokenctl is not part of this build";
#else
    soft_token::TokenState state;
    state.version = 0x0C;
    const Emulator* token = StartEmulator(state);
    ASSERT_NE(token, nullptr);

    const auto [exitCode, output] = RunCommand(TOKENCTL_PATH " list 2>&1");
    EXPECT_EQ(exitCode, 0) << output;
    EXPECT_NE(output.find(token->node()), std::string::npos) << output;
    // The token's row: INDEX, ID (two words), VERSION, AUX, PATH.
    std::istringstream lines(output);
    std::vector<std::string> row;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(token->node()) == std::string::npos)
            continue;
        std::istringstream words(line);
        for (std::string word; words >> word;)
            row.push_back(word);
    }
    ASSERT_EQ(row.size(), 6u) << output;
    EXPECT_EQ(row[0], "0") << output;
    EXPECT_EQ(row[3], "12") << "version 12\n" << output;
#endif
}

#ifdef TOKENCTL_PATH
// Waits until the file holds at least count lines (or text); a guard against a hang, not a
// speed requirement.
bool WaitForLines(const std::string& path, std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
        const std::string text = ReadFileText(path);
        if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}
#endif

TEST_F(ProgramsTest, TokenctlWatchInitialisesEachTokenAsItIsAttached) {
#ifndef TOKENCTL_PATH
    GTEST_SKIP() << "tokenctl is not part of this build";
#else
    const std::string base = std::filesystem::temp_directory_path().string();
    const std::string outPath = base + "/watch-" + std::to_string(::getpid()) + ".out";
    const std::string errPath = base + "/watch-" + std::to_string(::getpid()) + ".err";
    const pid_t pid = SpawnProgram({TOKENCTL_PATH, "--yes", "--json", "init", "--watch"},
                                   OutputFiles{outPath, errPath});
    ASSERT_GT(pid, 0);
    // Ends the watch however the test leaves.
    struct Reaper {
        pid_t pid;
        int status = -1;
        ~Reaper() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } watch{pid};

    // The monitor listens before the first token comes.
    bool listening = false;
    for (int i = 0; i < 3000 && !listening; ++i) {
        listening = ReadFileText(errPath).find("watching for tokens") != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(listening) << ReadFileText(errPath);
    // No udevd runs in the guest: the kernel's own events are the source.
    EXPECT_NE(ReadFileText(errPath).find("(kernel events)"), std::string::npos)
        << ReadFileText(errPath);

    Emulator* first = StartEmulator();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(WaitForLines(outPath, 1)) << ReadFileText(outPath) << ReadFileText(errPath);
    Emulator* second = StartEmulator();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(WaitForLines(outPath, 2)) << ReadFileText(outPath) << ReadFileText(errPath);
    // Idle now: each token it worked on is held open read-only, once, so usbhid's first-open
    // sleep is paid once per token; the library's own descriptors are all closed.
    for (const Emulator* token : {first, second})
        EXPECT_EQ(testing::NodeDescriptorModes(pid, token->node()), std::vector<int>{O_RDONLY})
            << token->node();
    // Pulled and plugged in again: a fresh token at the same place, initialised again.
    EXPECT_TRUE(first->Stop());
    ASSERT_TRUE(first->Start(soft_token::TokenState{}));
    ASSERT_TRUE(WaitForLines(outPath, 3)) << ReadFileText(outPath) << ReadFileText(errPath);
    // The descriptor of the token that went was let go; the new one is held once.
    EXPECT_EQ(testing::NodeDescriptorModes(pid, first->node()), std::vector<int>{O_RDONLY})
        << first->node();

    const soft_token::Password factory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
    for (const Emulator* token : {first, second}) {
        const soft_token::TokenState state = token->State();
        EXPECT_EQ(state.WritePassword(), factory) << token->node();
        EXPECT_EQ(state.ReadPassword(), factory) << token->node();
    }

    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    watch.pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFileText(errPath);

    std::istringstream lines(ReadFileText(outPath));
    std::vector<std::string> records;
    for (std::string line; std::getline(lines, line);)
        records.push_back(line);
    ASSERT_EQ(records.size(), 4u) << ReadFileText(outPath);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_NE(records[i].find("\"ok\":true"), std::string::npos) << records[i];
    EXPECT_NE(records[3].find("\"record\":\"summary\""), std::string::npos) << records[3];
    EXPECT_NE(records[3].find("\"initialised\":3"), std::string::npos) << records[3];
    EXPECT_NE(records[3].find("\"interrupted\":\"SIGINT\""), std::string::npos) << records[3];
    std::remove(outPath.c_str());
    std::remove(errPath.c_str());
#endif
}

}  // namespace
}  // namespace tokendev::guest
