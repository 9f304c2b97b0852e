// SPDX-License-Identifier: MIT
// Discovery through the kernel: emulated tokens are found at their hidraw nodes, in node order,
// removal is noticed, and a token the caller may not open is still found.
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

using DiscoveryTest = EmulatorTest;

// Clears CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH and CAP_FOWNER from this process's effective set.
bool DropFileAccessOverrides() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (syscall(SYS_capget, &header, data.data()) != 0)
        return false;
    for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
        data[cap / 32].effective &= ~(1u << (cap % 32));
    return syscall(SYS_capset, &header, data.data()) == 0;
}

std::string Located(int n, StatusCode& status) {
    std::array<char, TOKENDEV_PATH_SIZE> path{};
    path.fill('x');
    status = LocateDevice(n, path.data());
    return std::string(path.data(), strnlen(path.data(), path.size()));
}

TEST_F(DiscoveryTest, FindsTheEmulatedTokenAtItsHidrawNode) {
    const Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    StatusCode status = 0;
    EXPECT_EQ(Located(0, status), token->node());
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(Located(1, status), "");
    EXPECT_EQ(status, StatusNoDevice);
}

TEST_F(DiscoveryTest, TwoTokensAreNumberedInHidrawOrderAndAnEmptyPathMeansTheFirst) {
    const soft_token::TokenState first{.version = 9};
    const soft_token::TokenState second{.version = 12};
    const Emulator* a = StartEmulator(first);
    const Emulator* b = StartEmulator(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Listing order is the node's number; the kernel hands out the lowest free one.
    const Emulator* lower = NodeNumber(a->node()) < NodeNumber(b->node()) ? a : b;
    const Emulator* higher = lower == a ? b : a;

    StatusCode status = 0;
    EXPECT_EQ(Located(0, status), lower->node());
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(Located(1, status), higher->node());
    EXPECT_EQ(status, StatusOk);
    EXPECT_EQ(Located(2, status), "");
    EXPECT_EQ(status, StatusNoDevice);

    const int lowerVersion = lower == a ? first.version : second.version;
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        std::int32_t version = -1;
        ASSERT_EQ(QueryVersion(&version, empty), StatusOk);
        EXPECT_EQ(version, lowerVersion);
    }
    std::int32_t version = -1;
    ASSERT_EQ(QueryVersion(&version, higher->node().c_str()), StatusOk);
    EXPECT_EQ(version, higher == a ? first.version : second.version);
}

TEST_F(DiscoveryTest, ATokenRemovedAfterLocateGivesNoDevice) {
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    StatusCode status = 0;
    const std::string path = Located(0, status);
    ASSERT_EQ(status, StatusOk);
    std::int32_t version = -1;
    ASSERT_EQ(QueryVersion(&version, path.c_str()), StatusOk);

    EXPECT_TRUE(token->Stop(SIGINT)) << "a clean exit on SIGINT";
    version = -1;
    EXPECT_EQ(QueryVersion(&version, path.c_str()), StatusNoDevice);
    EXPECT_EQ(version, -1);
    std::uint8_t value = 0;
    EXPECT_EQ(ReadByte(&value, 0, "5B3E9C21", "5B3E9C21", path.c_str()), StatusNoDevice);
    EXPECT_EQ(QueryVersion(&version, nullptr), StatusNoDevice);
    // The token's memory survived the stop whole.
    EXPECT_EQ(token->State().commandCount, 1u);
}

// The probe opens the node without access rights, so a token whose node the user may not open
// is still listed; opening it for a command is what fails.
TEST_F(DiscoveryTest, ATokenTheCallerMayNotOpenIsFoundAndRefusedAtTheCommand) {
    const Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    // The node belongs to another user, mode 0600; the caller stays root (so its lock in root's
    // home works) but without the capabilities that override file permissions, so it may not
    // open the node. A user without a home of its own (nobody) has no lock at all.
    ASSERT_EQ(chown(token->node().c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(token->node().c_str(), 0600), 0);

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // exit codes: 10 + step that went wrong
        if (!DropFileAccessOverrides())
            _exit(10);
        std::array<char, TOKENDEV_PATH_SIZE> path{};
        if (LocateDevice(0, path.data()) != StatusOk)
            _exit(11);
        if (token->node() != path.data())
            _exit(12);
        std::int32_t version = -1;
        if (QueryVersion(&version, path.data()) != StatusNoDevice)
            _exit(13);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace tokendev::guest
