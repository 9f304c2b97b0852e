// SPDX-License-Identifier: MIT
// The token an operation locks is the token it speaks to: an operation opens the node once, for
// its lock, and sends every command through that descriptor. A token that goes while the operation
// waits leaves it with no device, whatever its path names by then, and each operation opens the
// node exactly once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kFactory = "5B3E9C21";  // both halves of the factory passwords

// Points link at target, replacing what it pointed at in one step, as udev does.
void PointLink(const fs::path& link, const std::string& target) {
    const fs::path next = link.string() + ".next";
    fs::remove(next);
    fs::create_symlink(target, next);
    fs::rename(next, link);
}

class LockedTokenTest : public EmulatorTest {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        folder_ = fs::temp_directory_path() / ("locked-token-" + std::to_string(::getpid()));
        fs::create_directories(folder_);
        ASSERT_EQ(::pipe(ready_), 0);
    }
    void TearDown() override {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            ::waitpid(holder_, nullptr, 0);
        }
        ::close(ready_[0]);
        ::close(ready_[1]);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
        EmulatorTest::TearDown();
    }

    fs::path folder_;
    int ready_[2] = {-1, -1};
    pid_t holder_ = -1;
};

// Operation B waits for the lock of token X, named by a symlink to X's node. X goes, token Y
// comes and the link is pointed at Y's node before B gets the lock: B finds no device, and Y
// never sees a command of it.
TEST_F(LockedTokenTest, AWaiterWhoseTokenWentNeverReachesTheTokenItsPathNowNames) {
    Emulator* x = StartEmulator();
    ASSERT_NE(x, nullptr);
    const fs::path link = folder_ / "token";
    PointLink(link, x->node());

    holder_ = HoldLock(x->node(), ready_[1]);
    ASSERT_TRUE(HoldsLock(ready_[0], 10s)) << "the holder did not get the lock";
    const pid_t b = ::fork();
    ASSERT_GE(b, 0);
    if (b == 0)
        ::_exit(-SetWritePassword(kFactory, kFactory, "11111111", "22222222", link.c_str()));
    EXPECT_FALSE(WaitFor(b, 300ms).has_value()) << "B did not wait for the lock";

    ASSERT_TRUE(x->Stop());
    soft_token::TokenState yState;
    yState.version = 0x33;
    Emulator* y = StartEmulator(yState);
    ASSERT_NE(y, nullptr);
    PointLink(link, y->node());
    const soft_token::TokenState before = y->State();

    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    holder_ = -1;
    EXPECT_EQ(Reap(b, 20s), -StatusNoDevice) << "B's status, negated";

    // Y as it was: no command of B's arrived, memory and both passwords unchanged.
    const soft_token::TokenState after = y->State();
    EXPECT_EQ(after.commandCount, before.commandCount);
    EXPECT_EQ(after.byteArea, before.byteArea);
    EXPECT_EQ(after.WritePassword(), before.WritePassword());
    EXPECT_EQ(after.ReadPassword(), before.ReadPassword());
    // And read back through the token itself: the factory passwords still open it.
    std::int32_t version = 0;
    ASSERT_EQ(QueryVersion(&version, link.c_str()), StatusOk);
    EXPECT_EQ(version, 0x33) << "the link names Y";
    std::array<std::uint8_t, 16> bytes{};
    EXPECT_EQ(ReadBytes(bytes.data(), 0, 16, kFactory, kFactory, link.c_str()), StatusOk);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), before.byteArea.begin()));
    EXPECT_EQ(SetWritePassword(kFactory, kFactory, kFactory, kFactory, link.c_str()), StatusOk)
        << "Y's write password is still the factory one";
}

#ifdef TOKENDEV_ONE_OPERATION_PATH
struct OpenCountCase {
    const char* name;
    const char* operation;  // one_operation's argument
};

void PrintTo(const OpenCountCase& c, std::ostream* os) {
    *os << c.name;
}

class NodeOpensTest : public LockedTokenTest,
                      public ::testing::WithParamInterface<OpenCountCase> {};

// One open of the node per public operation, whatever the number of its commands (1 for
// QueryVersion, 8 for SetWritePassword): counted with strace over a program that makes only
// that one call.
TEST_P(NodeOpensTest, OnePublicOperationOpensTheNodeOnce) {
    if (::access("/usr/bin/strace", X_OK) != 0)
        GTEST_FAIL() << "strace is not installed (scripts/deps/guest.list)";
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    const fs::path log = folder_ / "strace.log";
    const std::string command =
        std::string("/usr/bin/strace -f -qq -e trace=open,openat,openat2 -o ") + log.string() +
        " " + TOKENDEV_ONE_OPERATION_PATH + " " + GetParam().operation + " " + token->node();
    const auto [exitCode, output] = RunCommand(command + " 2>&1");
    ASSERT_EQ(exitCode, 0) << output;

    const std::string calls = ReadFileText(log.string());
    const std::string quoted = "\"" + token->node() + "\"";
    int opens = 0;
    for (std::size_t at = calls.find(quoted); at != std::string::npos;
         at = calls.find(quoted, at + 1))
        ++opens;
    EXPECT_EQ(opens, 1) << calls;
}

INSTANTIATE_TEST_SUITE_P(Operations, NodeOpensTest,
                         ::testing::Values(OpenCountCase{"QueryVersion", "version"},
                                           OpenCountCase{"SetWritePassword", "set-write-password"}),
                         [](const auto& info) { return std::string(info.param.name); });
#endif

}  // namespace
}  // namespace tokendev::guest
