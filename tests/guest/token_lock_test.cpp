// SPDX-License-Identifier: MIT
// The device lock on a real hidraw node: every user that can open the token shares one lock
// (root and a user, a user without a home, a uid without a password entry), a killed holder
// frees it at once, and two tokens do not wait for each other.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::guest {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefault = "5B3E9C21";  // both halves of the factory passwords
constexpr uid_t kRoot = 0;
constexpr uid_t kNobody = 65534;         // home /nonexistent
constexpr uid_t kNoPasswdEntry = 54321;  // unknown to the password database
constexpr int kRounds = 40;

bool IsRoot() {
    return ::geteuid() == 0;
}

bool BecomeUser(uid_t uid) {
    if (uid == kRoot)
        return true;
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

// As uid, writes its own values into its own byte and reads each back: exit 0 when every
// operation succeeded and read back what it wrote, 1 on a crossed read-back, 2 on a failure.
pid_t ByteLoop(uid_t uid, const std::string& node, std::int16_t address, std::uint8_t base) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (!BecomeUser(uid))
        ::_exit(3);
    int result = 0;
    for (int i = 0; i < kRounds; ++i) {
        const auto value = static_cast<std::uint8_t>(base + i);
        std::uint8_t back = 0;
        if (WriteBytes(&value, address, 1, kDefault, kDefault, node.c_str()) != StatusOk ||
            ReadBytes(&back, address, 1, kDefault, kDefault, node.c_str()) != StatusOk)
            result = 2;
        else if (back != value && result == 0)
            result = 1;
    }
    ::_exit(result);
}

struct UserPair {
    const char* name;
    uid_t first;
    uid_t second;
};

void PrintTo(const UserPair& p, std::ostream* os) {
    *os << p.name;
}

class TokenLockUsersTest : public EmulatorTest, public ::testing::WithParamInterface<UserPair> {};

// Two users that may both open the token (a MODE= rule) exclude each other: no reply to one's
// command reaches the other, so every read-back is the loop's own value.
TEST_P(TokenLockUsersTest, LoopsOnOneTokenNeverCrossReplies) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to run a second user";
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    ASSERT_EQ(::chmod(token->node().c_str(), 0666), 0);
    const pid_t first = ByteLoop(GetParam().first, token->node(), 20, 0x10);
    const pid_t second = ByteLoop(GetParam().second, token->node(), 21, 0x80);
    EXPECT_EQ(Reap(first, 120s), 0) << "uid " << GetParam().first;
    EXPECT_EQ(Reap(second, 120s), 0) << "uid " << GetParam().second;
}

INSTANTIATE_TEST_SUITE_P(Users, TokenLockUsersTest,
                         ::testing::Values(UserPair{"RootAndNobody", kRoot, kNobody},
                                           UserPair{"RootAndUidWithoutPasswordEntry", kRoot,
                                                    kNoPasswdEntry}),
                         [](const auto& info) { return std::string(info.param.name); });

// A query in a child as uid: exit 0 when it answered.
pid_t QueryAs(uid_t uid, const std::string& node) {
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (!BecomeUser(uid))
        ::_exit(3);
    std::int32_t version = -1;
    ::_exit(QueryVersion(&version, node.c_str()) == StatusOk ? 0 : 1);
}

using TokenLockTest = EmulatorTest;

// The holder waits for nothing: SIGKILL frees its lock at once, and the waiting caller goes on.
TEST_F(TokenLockTest, KilledHolderFreesTheLockAtOnce) {
    Emulator* token = StartEmulator();
    ASSERT_NE(token, nullptr);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = HoldLock(token->node(), ready[1]);
    ASSERT_TRUE(HoldsLock(ready[0], 10s));
    const pid_t caller = QueryAs(kRoot, token->node());
    EXPECT_FALSE(WaitFor(caller, 300ms).has_value()) << "the caller did not wait for the lock";
    const auto killed = std::chrono::steady_clock::now();
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(Reap(caller, 10s), 0);
    // Generous for an emulated guest, far below any timeout: the kernel dropped the lock at once.
    EXPECT_LT(std::chrono::steady_clock::now() - killed, 3s);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Two tokens, each in use by a process of its own: one's held lock does not stop the other, and
// a user without a home or password entry uses a token it may open.
TEST_F(TokenLockTest, TwoTokensDoNotWaitForEachOther) {
    Emulator* first = StartEmulator();
    ASSERT_NE(first, nullptr);
    Emulator* second = StartEmulator();
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(::chmod(second->node().c_str(), 0666), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = HoldLock(first->node(), ready[1]);
    ASSERT_TRUE(HoldsLock(ready[0], 10s));
    for (const uid_t uid : {kRoot, kNobody, kNoPasswdEntry}) {
        if (uid != kRoot && !IsRoot())
            continue;
        EXPECT_EQ(Reap(QueryAs(uid, second->node()), 20s), 0) << "uid " << uid;
    }
    const pid_t onFirst = QueryAs(kRoot, first->node());
    EXPECT_FALSE(WaitFor(onFirst, 200ms).has_value()) << "the held token answered";
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(Reap(onFirst, 10s), 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace tokendev::guest
