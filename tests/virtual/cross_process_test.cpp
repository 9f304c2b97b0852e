// SPDX-License-Identifier: MIT
// One virtual token shared by several processes: without the lock, replies go to whoever fetches
// first, as on real hardware; with it, public operations never see each other's replies; and a
// holder killed with SIGKILL does not keep the lock.
#include <array>
#include <atomic>

#include "backends.h"
#include "report_exchange.h"
#include "token_lock.h"
#include "tokendev/tokendev.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

using namespace std::chrono_literals;
using CrossProcessTest = VirtualTokenFixture;

constexpr std::uint32_t kIdFirst = 0x11223344;
constexpr std::uint32_t kIdSecond = 0x55667788;

// Two transports on one state file, as two processes that skip the lock would have: the token
// answers every fetch with the reply to the last command it took, whoever sent it.
TEST_F(CrossProcessTest, TransportsWithoutTheLockGetEachOthersReplies) {
    const fs::path t = MakeToken("t.state", StateWith(9, kIdFirst, kIdSecond));
    const auto first = MakeVirtualPlatform(t.string());
    const auto second = MakeVirtualPlatform(t.string());
    const auto a = first->OpenForCommands(t.c_str());
    const auto b = second->OpenForCommands(t.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    std::array<std::uint8_t, kReportBufferSize> versionQuery{}, idQuery{};
    versionQuery[1] = 0x01;
    idQuery[1] = 0x02;
    ASSERT_TRUE(SendCommandReport(*a, versionQuery, 1, 1));
    ASSERT_TRUE(SendCommandReport(*b, idQuery, 1, 1));
    std::array<std::uint8_t, kReportBufferSize> reply{};
    ASSERT_TRUE(ReceiveReplyReport(*a, reply, 8));
    EXPECT_EQ(reply[0], 0x11) << "the version query was answered with the identity reply";
    EXPECT_EQ(reply[7], 0x88);
}

// Each process asks a question with its own answer, many times; a reply meant for the other
// process shows up as a wrong answer.
TEST_F(CrossProcessTest, LockedOperationsInTwoProcessesNeverMixReplies) {
    constexpr int kRounds = 150;
    const fs::path t = MakeToken("t.state", StateWith(9, kIdFirst, kIdSecond));
    UseTokens({t});
    const std::string path = t.string();

    const pid_t versions = Spawn([&] {
        int wrong = 0;
        for (int i = 0; i < kRounds; ++i) {
            std::int32_t version = -1;
            if (QueryVersion(&version, path.c_str()) != StatusOk || version != 9)
                ++wrong;
        }
        return std::min(wrong, 100);
    });
    const pid_t identities = Spawn([&] {
        int wrong = 0;
        for (int i = 0; i < kRounds; ++i) {
            std::uint32_t first = 0, second = 0;
            if (QueryDeviceId(&first, &second, path.c_str()) != StatusOk || first != kIdFirst ||
                second != kIdSecond)
                ++wrong;
        }
        return std::min(wrong, 100);
    });
    EXPECT_TRUE(ExitsCleanly(versions, 120s));
    EXPECT_TRUE(ExitsCleanly(identities, 120s));
    EXPECT_EQ(StateOf(t)->commandCount, 2u * kRounds);
}

// Reads one byte from fd within timeout; nullopt when nothing came.
std::optional<char> ReadWithin(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1)
        return std::nullopt;
    char c = 0;
    if (::read(fd, &c, 1) != 1)
        return std::nullopt;
    return c;
}

TEST_F(CrossProcessTest, HolderKilledBySigkillDoesNotBlockTheNextCaller) {
    const fs::path t = MakeToken("t.state");
    UseTokens({t});
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);

    const pid_t holder = Spawn([&] {
        TokenLocks locks(TokenLocks::Kind::kBesideStateFile);
        const LockOpening lock = locks.Open(t.c_str());
        const char ok = lock.lock && lock.lock->Take() ? '1' : '0';
        if (::write(ready[1], &ok, 1) != 1)
            return 1;
        for (;;)
            ::pause();  // holds the lock until killed
    });
    ASSERT_GT(holder, 0);
    ASSERT_EQ(ReadWithin(ready[0], 10s), '1') << "the holder did not get the lock";

    const pid_t caller = Spawn([&] {
        std::int32_t version = -1;
        return QueryVersion(&version, t.c_str()) == StatusOk && version == 9 ? 0 : 1;
    });
    ASSERT_GT(caller, 0);
    // While the holder lives, the caller waits for it.
    EXPECT_FALSE(WaitFor(caller, 300ms).has_value()) << "caller ran while the lock was held";
    EXPECT_EQ(StateOf(t)->commandCount, 0u);

    ASSERT_EQ(::kill(holder, SIGKILL), 0);
    ::waitpid(holder, nullptr, 0);
    EXPECT_TRUE(ExitsCleanly(caller, 30s)) << "the caller is still blocked after the holder died";
    EXPECT_EQ(StateOf(t)->commandCount, 1u);
    ::close(ready[0]);
    ::close(ready[1]);
}

// Each backend opens the lock file for itself (a file description of its own), so two threads
// of one process exclude each other as two processes do.
TEST_F(CrossProcessTest, ThreadsOfOneProcessExcludeEachOther) {
    const fs::path t = MakeToken("t.state");
    TokenLocks mine(TokenLocks::Kind::kBesideStateFile);
    LockOpening first = mine.Open(t.c_str());
    ASSERT_EQ(first.result, LockOpening::Result::kOpened);
    ASSERT_TRUE(first.lock->Take());

    std::atomic<bool> released{false};
    std::atomic<bool> sawReleased{false};
    std::thread other([&] {
        TokenLocks theirs(TokenLocks::Kind::kBesideStateFile);
        const LockOpening second = theirs.Open(t.c_str());
        if (!second.lock || !second.lock->Take())
            return;
        sawReleased = released.load();
    });
    std::this_thread::sleep_for(200ms);
    released = true;
    first.lock.reset();
    other.join();
    EXPECT_TRUE(sawReleased) << "the second thread took the lock while the first held it";
}

}  // namespace
}  // namespace tokendev::testing
