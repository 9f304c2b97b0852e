// SPDX-License-Identifier: MIT
// token-emulator's life as a device: stopped while a program is using the token, it still exits
// cleanly and leaves a whole state file holding every command it answered.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

using EmulatorLifeTest = EmulatorTest;

TEST_F(EmulatorLifeTest, StoppedUnderLoadItExitsCleanlyWithAWholeStateFile) {
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    const std::string path = token->node();

    // Writes byte 7 over and over until the token goes away; exits with the number of writes
    // that succeeded (capped), 255 when the first one failed.
    const pid_t writer = fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int written = 0;
        while (WriteByte(static_cast<std::uint8_t>(written), 7, "5B3E9C21", "5B3E9C21",
                         path.c_str()) == StatusOk) {
            ++written;
        }
        _exit(written == 0 ? 255 : std::min(written, 254));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(token->Stop(SIGTERM));

    int status = 0;
    ASSERT_EQ(waitpid(writer, &status, 0), writer);
    ASSERT_TRUE(WIFEXITED(status));
    const int written = WEXITSTATUS(status);
    ASSERT_NE(written, 255) << "no write went through before the stop";

    const token::TokenState state = token->State();
    // Every write the writer saw succeed is in the file; at most the one in flight at the stop
    // was taken without its reply being fetched.
    EXPECT_EQ(state.commandCount, state.writeCount);
    if (written < 254) {
        EXPECT_GE(state.writeCount, static_cast<std::uint32_t>(written));
        EXPECT_LE(state.writeCount, static_cast<std::uint32_t>(written) + 1);
    }
}

}  // namespace
}  // namespace tokendev::guest
