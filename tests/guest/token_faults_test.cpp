// SPDX-License-Identifier: MIT
// Tokens that misbehave at the wire, through the real kernel: one that STALLs every fetch of a
// reply (an error reply through uhid), one that never answers (the kernel's own timeout ends the
// transfer), and, on the USB path, one pulled from its port while a program is using it. Each
// operation must end with its documented failure code, and nothing may wait beyond the kernel's
// timeout.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr const char* kDefault = "5B3E9C21";
// The kernel gives up on a transfer after about 5 s; this bounds a hang, it is no speed goal.
constexpr auto kHangGuard = std::chrono::seconds(20);

// Waits for a child that exits with the negated status code of its operation; nullopt when it
// was still running at the guard (it is killed then) or did not exit normally.
std::optional<StatusCode> WaitGuarded(pid_t child) {
    const auto deadline = Clock::now() + kHangGuard;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return -WEXITSTATUS(status);
}

// Runs an operation in a child process, guarded as above.
template <typename Operation>
std::optional<StatusCode> RunGuarded(Operation operation) {
    const pid_t child = fork();
    if (child < 0)
        return std::nullopt;
    if (child == 0)
        _exit(-operation());
    return WaitGuarded(child);
}

using TokenFaultsTest = EmulatorTest;

// A fetch that fails fails the command: a query reports a send failure, a memory command a receive
// failure. The command itself reached the token, so a write is carried out all the same.
TEST_F(TokenFaultsTest, AStallingTokenFailsEveryCommandWithItsCode) {
    Emulator* token = StartEmulator({}, 0, {"--stall"});
    ASSERT_NE(token, nullptr);
    const std::string node = token->node();
    struct Case {
        const char* name;
        StatusCode (*operation)(const char*);
        StatusCode expected;
    };
    const Case cases[] = {
        {"QueryVersion",
         [](const char* p) {
             std::int32_t version = -1;
             return QueryVersion(&version, p);
         },
         StatusSendFailed},
        {"ReadByte",
         [](const char* p) {
             std::uint8_t value = 0;
             return ReadByte(&value, 3, kDefault, kDefault, p);
         },
         StatusReceiveFailed},
        {"WriteByte", [](const char* p) { return WriteByte(0x42, 3, kDefault, kDefault, p); },
         StatusReceiveFailed},
        {"ResetDevice", [](const char* p) { return ResetDevice(p); }, StatusReceiveFailed},
    };
    for (const Case& c : cases) {
        const auto result = RunGuarded([&] { return c.operation(node.c_str()); });
        ASSERT_TRUE(result.has_value()) << c.name << " hung";
        EXPECT_EQ(*result, c.expected) << c.name;
    }
    EXPECT_EQ(token->State().byteArea[3], 0x42) << "the write's command was carried out";
}

// A token that never answers costs one kernel timeout per command, and tokenctl asks it one
// query only before it says that the token does not answer.
TEST_F(TokenFaultsTest, AHungTokenFailsAfterTheKernelsTimeoutAndTokenctlAsksItOnce) {
    Emulator* token = StartEmulator({}, 0, {"--no-answer"});
    ASSERT_NE(token, nullptr);
    const std::string node = token->node();
    const auto start = Clock::now();
    const auto result = RunGuarded([&] {
        std::int32_t version = -1;
        return QueryVersion(&version, node.c_str());
    });
    ASSERT_TRUE(result.has_value()) << "QueryVersion hung";
    EXPECT_EQ(*result, StatusSendFailed);
    std::printf("[ figure ] guest.hung QueryVersion ended after %.0f ms\n",
                std::chrono::duration<double, std::milli>(Clock::now() - start).count());
#ifdef TOKENCTL_PATH
    const std::uint32_t before = token->State().commandCount;
    const auto [exitCode, output] = RunCommand(TOKENCTL_PATH " info 2>&1");
    EXPECT_GT(exitCode, 0) << output;
    EXPECT_NE(output.find("does not answer"), std::string::npos) << output;
    EXPECT_EQ(token->State().commandCount, before + 1) << "tokenctl asked again:\n" << output;
#endif
}

// Pulled from its port while a program writes to it: the operation fails with one of the codes of
// a vanished token (or succeeds, if it ended first) and the emulator notices (a local one
// exits; a remote one waits for the next client) and ends cleanly when stopped.
TEST_F(TokenFaultsTest, ATokenDetachedFromItsPortMidOperationFailsItWithoutHanging) {
    if (!OnVhciPort())
        GTEST_SKIP() << "a uhid token has no port to be pulled from";
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    const std::string node = token->node();
    const auto port = VhciPort(node);
    ASSERT_TRUE(port.has_value()) << node << " is not on a vhci port";

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::vector<std::uint8_t> data(200, 0x5A);
        _exit(-WriteBytes(data.data(), 10, 200, kDefault, kDefault, node.c_str()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // A remote token is detached as its user would, with the usbip tool; the server lives on.
    if (GuestTransport() == Transport::kRemote) {
        const auto detach = RunCommand(UsbipCommand(token->port()) + " detach -p " +
                                       std::to_string(*port) + " 2>&1");
        EXPECT_EQ(detach.exitCode, 0) << detach.output;
    } else {
        std::ofstream("/sys/devices/platform/vhci_hcd.0/detach") << *port << std::flush;
    }
    const auto result = WaitGuarded(child);
    ASSERT_TRUE(result.has_value()) << "the operation hung";
    EXPECT_TRUE(*result == StatusOk || *result == StatusNoDevice || *result == StatusSendFailed ||
                *result == StatusReceiveFailed)
        << *result;
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, node.c_str()), StatusNoDevice);
    EXPECT_TRUE(token->Stop()) << "the emulator did not end cleanly after its port was detached";
}

}  // namespace
}  // namespace tokendev::guest
