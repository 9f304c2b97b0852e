// SPDX-License-Identifier: MIT
// The project's programs see an emulated token through the kernel like a real one.
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>

#include "emulator_fixture.h"

namespace tokendev::guest {
namespace {

using ProgramsTest = EmulatorTest;

TEST_F(ProgramsTest, TokenctlListsTheTokenAtItsHidrawNode) {
#ifndef TOKENCTL_PATH
    GTEST_SKIP() << "tokenctl is not part of this build";
#else
    token::TokenState state;
    state.version = 0x0C;
    const Emulator* token = StartEmulator(state);
    ASSERT_NE(token, nullptr);

    FILE* pipe = ::popen(TOKENCTL_PATH " list 2>&1", "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr)
        output += chunk.data();
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << output;
    EXPECT_NE(output.find(token->node()), std::string::npos) << output;
    EXPECT_NE(output.find("0      12"), std::string::npos) << "index 0, version 12\n" << output;
#endif
}

}  // namespace
}  // namespace tokendev::guest
