// SPDX-License-Identifier: MIT
// token-emulator's life as a device: stopped while a program is using the token, it still exits
// cleanly and leaves a whole state file holding every command it answered; while it runs, the
// state file is its own.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

    const soft_token::TokenState state = token->State();
    // Every write the writer saw succeed is in the file; at most the one in flight at the stop
    // was taken without its reply being fetched.
    EXPECT_EQ(state.commandCount, state.writeCount);
    if (written < 254) {
        EXPECT_GE(state.writeCount, static_cast<std::uint32_t>(written));
        EXPECT_LE(state.writeCount, static_cast<std::uint32_t>(written) + 1);
    }
}

// While an emulator serves a state file, nothing else may write it (its next save would throw
// the write away): the virtual backend sees no token in it, a second emulator refuses it, and
// the emulator's own saves still reach it. Once it ends, the file is an ordinary token again.
TEST_F(EmulatorLifeTest, ARunningEmulatorOwnsItsStateFile) {
    soft_token::TokenState initial;
    initial.version = 12;
    Emulator* token = StartEmulator(initial);
    ASSERT_NE(token, nullptr);
    const std::string& file = token->stateFile();

    EXPECT_FALSE(soft_token::StateFileToken(file).Load().has_value());
    ::setenv("TOKENDEV_VIRTUAL", file.c_str(), 1);
    char found[TOKENDEV_PATH_SIZE] = {};
    const StatusCode located = LocateDevice(0, found);
    ::unsetenv("TOKENDEV_VIRTUAL");
    EXPECT_EQ(located, StatusNoDevice) << found;

    const std::string command =
        std::string(TOKEN_EMULATOR_PATH) + " --uniq second " + file + " 2>&1";
    FILE* second = ::popen(command.c_str(), "r");
    ASSERT_NE(second, nullptr);
    std::string said;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), second) != nullptr)
        said += chunk.data();
    const int status = ::pclose(second);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_NE(said.find("is in use by another token-emulator"), std::string::npos) << said;

    ASSERT_EQ(WriteByte(0x77, 5, "5B3E9C21", "5B3E9C21", token->node().c_str()), StatusOk);
    EXPECT_EQ(token->State().byteArea[5], 0x77);
    ASSERT_TRUE(token->Stop());

    const auto after = soft_token::StateFileToken(file).Load();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->version, 12);
    EXPECT_EQ(after->byteArea[5], 0x77);
}

// Served over TCP, the token is one client's at a time, as a token behind usbipd is: while it is
// attached, usbip list leaves it out and a second attach is refused as busy; detached, it is
// listed again and the next attach gets it back with its memory.
TEST_F(EmulatorLifeTest, ARemoteTokenServesOneClientAtATime) {
    if (GuestTransport() != Transport::kRemote)
        GTEST_SKIP() << "only a remote token is imported over TCP";
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    const std::string usbip = UsbipCommand(token->port());
    const std::string listed = "(3689:8762)";

    const auto held = RunCommand(usbip + " list -r 127.0.0.1 2>&1");
    EXPECT_EQ(held.exitCode, 0) << held.output;
    EXPECT_EQ(held.output.find(listed), std::string::npos) << held.output;
    const auto second = RunCommand(usbip + " attach -r 127.0.0.1 -b 1-1 2>&1");
    EXPECT_NE(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("Device busy"), std::string::npos) << second.output;
    const auto unknown = RunCommand(usbip + " attach -r 127.0.0.1 -b 2-1 2>&1");
    EXPECT_NE(unknown.exitCode, 0) << unknown.output;
    EXPECT_NE(unknown.output.find("Device not found"), std::string::npos) << unknown.output;

    ASSERT_EQ(WriteByte(0x42, 9, "5B3E9C21", "5B3E9C21", token->node().c_str()), StatusOk);
    const auto port = VhciPort(token->node());
    ASSERT_TRUE(port.has_value()) << token->node() << " is not on a vhci port";
    const auto detach = RunCommand(usbip + " detach -p " + std::to_string(*port) + " 2>&1");
    ASSERT_EQ(detach.exitCode, 0) << detach.output;
    const std::string old = token->node();
    for (int i = 0; i < 500 && std::filesystem::exists(old); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const auto free = RunCommand(usbip + " list -r 127.0.0.1 2>&1");
    EXPECT_NE(free.output.find(std::string(" 1-1: ")), std::string::npos) << free.output;
    EXPECT_NE(free.output.find(listed), std::string::npos) << free.output;
    ASSERT_TRUE(token->Attach());
    std::uint8_t value = 0;
    EXPECT_EQ(ReadByte(&value, 9, "5B3E9C21", "5B3E9C21", token->node().c_str()), StatusOk);
    EXPECT_EQ(value, 0x42);
    EXPECT_TRUE(token->Stop());
}

}  // namespace
}  // namespace tokendev::guest
