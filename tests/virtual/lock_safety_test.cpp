// SPDX-License-Identifier: MIT
// The virtual token's lock: one lock per token, shared by every process that can use the token
// whatever its user, environment or home; two tokens apart; the empty path locks the token it
// sends to; a token that cannot be locked is refused before anything is sent.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>

#include "backends.h"
#include "token_lock.h"
#include "tokendev/tokendev.h"
#include "tokendev/trace.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefault = "5B3E9C21";  // both halves of a fresh token's passwords
constexpr uid_t kNobody = 65534;
constexpr uid_t kNoPasswdEntry = 54321;  // a uid the password database does not know

bool IsRoot() {
    return ::geteuid() == 0;
}

// One pipe of single-byte events from the children to the test.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) == 0) {
            read = fds[0];
            write = fds[1];
        }
    }
    ~Pipe() {
        ::close(read);
        ::close(write);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
};

// The next event within timeout, or 0 when none came.
char NextEvent(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0)
        return 0;
    char c = 0;
    return ::read(fd, &c, 1) == 1 ? c : 0;
}

void Send(int fd, char c) {
    if (::write(fd, &c, 1) != 1)
        ::_exit(3);
}

bool BecomeUser(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

using Setup = std::function<bool()>;  // the environment a child runs in; false if it cannot

// Process A takes the token's lock and holds it until told; process B, in another environment,
// tries to take it meanwhile. B must not get it before A has released it: A reports 'a' just
// before it releases, B reports 'B' once it holds the lock, so the order of events proves it.
::testing::AssertionResult ProcessesExcludeEachOther(const Setup& setupA, const Setup& setupB,
                                                     const fs::path& token) {
    Pipe events;
    Pipe release;
    auto child = [&](const Setup& setup, bool holder) {
        return Spawn([&] {
            if (!setup())
                return 6;
            TokenLocks locks(TokenLocks::Kind::kBesideStateFile);
            LockOpening lock = locks.Open(token.c_str());
            if (lock.result != LockOpening::Result::kOpened)
                return 2;
            if (!holder)
                Send(events.write, 'w');
            if (!lock.lock->Take())
                return 4;
            Send(events.write, holder ? 'A' : 'B');
            if (holder) {
                char c;
                if (::read(release.read, &c, 1) != 1)
                    return 5;
                Send(events.write, 'a');
            }
            lock.lock.reset();  // released
            return 0;
        });
    };
    const pid_t a = child(setupA, true);
    auto result = ::testing::AssertionSuccess();
    if (NextEvent(events.read, 10s) != 'A') {
        result = ::testing::AssertionFailure() << "the holder did not get the lock";
        Send(release.write, 'x');
        EXPECT_TRUE(ExitsCleanly(a, 10s));
        return result;
    }
    const pid_t b = child(setupB, false);
    if (NextEvent(events.read, 10s) != 'w')
        result = ::testing::AssertionFailure() << "the second process could not open the lock";
    // Give B every chance to take a lock it should not have.
    else if (NextEvent(events.read, 300ms) == 'B')
        result = ::testing::AssertionFailure() << "both processes held the lock at once";
    Send(release.write, 'x');
    const char first = NextEvent(events.read, 10s);
    const char second = NextEvent(events.read, 10s);
    if (result && !(first == 'a' && second == 'B'))
        result = ::testing::AssertionFailure()
                 << "events after the release: '" << first << "' '" << second << "'";
    if (auto done = ExitsCleanly(a, 10s); !done)
        result = done;
    if (auto done = ExitsCleanly(b, 10s); !done)
        result = done;
    return result;
}

struct Environment {
    const char* name;
    bool (*setupB)(const fs::path& scratch);
    bool needsRoot;
};

void PrintTo(const Environment& e, std::ostream* os) {
    *os << e.name;
}

class LockEnvironmentTest : public VirtualTokenFixture,
                            public ::testing::WithParamInterface<Environment> {};

// The holder runs as the test does; the other process differs the way root and a user, a service
// without a home or a password entry, cron, sudo or env -i differ from a terminal.
TEST_P(LockEnvironmentTest, ExcludesTheHolder) {
    if (GetParam().needsRoot && !IsRoot())
        GTEST_SKIP() << "needs root to run a second user";
    const fs::path t = MakeToken("t.state");
    // A token two users may use: its folder and state file open to them, as a udev rule's MODE.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(t.c_str(), 0666), 0);
    const fs::path scratch = dir_;
    EXPECT_TRUE(ProcessesExcludeEachOther([] { return true; },
                                          [&] { return GetParam().setupB(scratch); }, t));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, LockEnvironmentTest,
    ::testing::Values(
        Environment{"AnotherUser", [](const fs::path&) { return BecomeUser(kNobody); }, true},
        Environment{"UidWithoutPasswordEntry",
                    [](const fs::path&) { return BecomeUser(kNoPasswdEntry); }, true},
        Environment{"HomeNonexistent",
                    [](const fs::path&) { return ::setenv("HOME", "/nonexistent", 1) == 0; },
                    false},
        Environment{"RuntimeDirUnset",
                    [](const fs::path&) { return ::unsetenv("XDG_RUNTIME_DIR") == 0; }, false},
        Environment{"WorkingDirectoryElsewhere",
                    [](const fs::path& s) { return ::chdir((s / "run").c_str()) == 0; }, false},
        Environment{"EmptyEnvironment", [](const fs::path&) { return ::clearenv() == 0; }, false},
        Environment{"Umask0777", [](const fs::path&) { return (::umask(0777), true); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The lock file is made with the state file's permission bits whatever the umask, so whoever
// may use the token may lock it; nothing else appears beside the state file.
TEST_F(VirtualTokenFixture, LockFileTakesTheStateFilesModeWhateverTheUmask) {
    const fs::path t = MakeToken("t.state");
    ASSERT_EQ(::chmod(t.c_str(), 0660), 0);
    UseTokens({t});
    const mode_t old = ::umask(0777);
    std::int32_t version = -1;
    const StatusCode status = QueryVersion(&version, "");
    ::umask(old);
    ASSERT_EQ(status, StatusOk);
    struct stat st {};
    ASSERT_EQ(::stat((t.string() + ".lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0660u);
    std::vector<std::string> entries;
    for (const auto& e : fs::directory_iterator(dir_))
        entries.push_back(e.path().filename().string());
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"run", "t.state", "t.state.lock"}));
}

// A token whose lock cannot be had is refused with -95 before anything is sent; one whose state
// file is missing is no token (-92).
struct Unlockable {
    const char* name;
    void (*make)(const fs::path& lockFile, const fs::path& scratch);
    StatusCode expected;
};

void PrintTo(const Unlockable& c, std::ostream* os) {
    *os << c.name;
}

class UnlockableTokenTest : public VirtualTokenFixture,
                            public ::testing::WithParamInterface<Unlockable> {};

TEST_P(UnlockableTokenTest, SendsNothing) {
    const fs::path t = MakeToken("t.state");
    UseTokens({t});
    GetParam().make(t.string() + ".lock", dir_);
    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, t.c_str()), GetParam().expected);
    EXPECT_EQ(version, -1);
    std::uint8_t byte = 0;
    EXPECT_EQ(WriteByte(7, 3, "", "", t.c_str()), GetParam().expected);
    EXPECT_EQ(ReadBytes(&byte, 3, 1, "", "", t.c_str()), GetParam().expected);
    if (const auto state = StateOf(t)) {
        EXPECT_EQ(state->commandCount, 0u);
    }
    EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnlockableTokenTest,
                         ::testing::Values(Unlockable{"LockFileIsAFolder",
                                                      [](const fs::path& lock, const fs::path& s) {
                                                          WriteFile(s / "victim", "precious");
                                                          fs::create_directory(lock);
                                                      },
                                                      StatusLockUnavailable},
                                           Unlockable{"LockFileIsASymlink",
                                                      [](const fs::path& lock, const fs::path& s) {
                                                          WriteFile(s / "victim", "precious");
                                                          fs::create_symlink(s / "victim", lock);
                                                      },
                                                      StatusLockUnavailable},
                                           Unlockable{"StateFileMissing",
                                                      [](const fs::path& lock, const fs::path& s) {
                                                          WriteFile(s / "victim", "precious");
                                                          fs::remove(
                                                              fs::path(lock).replace_extension(""));
                                                      },
                                                      StatusNoDevice}),
                         [](const auto& info) { return std::string(info.param.name); });

// A process holding a token's lock until told to let go.
class Holder {
  public:
    explicit Holder(const fs::path& token) {
        pid_ = Spawn([&] {
            TokenLocks locks(TokenLocks::Kind::kBesideStateFile);
            const LockOpening lock = locks.Open(token.c_str());
            Send(events_.write, lock.lock && lock.lock->Take() ? '1' : '0');
            for (;;)
                ::pause();
            return 0;
        });
        held_ = NextEvent(events_.read, 10s) == '1';
    }
    ~Holder() { Stop(); }
    bool held() const { return held_; }
    void Stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

  private:
    Pipe events_;
    pid_t pid_ = -1;
    bool held_ = false;
};

// A process forked while an operation holds the lock (another thread of the program forks, or
// the operation's own caller does from a trace observer) inherits the backend's descriptor of
// the lock file: the flock belongs to that open file, so only an unlock, not the parent's close,
// lets it go while the child lives. The operation's end unlocks it at once, whatever the backend
// still keeps open, and a waiting process gets the token.
TEST_F(VirtualTokenFixture, AChildForkedDuringAnOperationDoesNotKeepTheTokenLocked) {
    const fs::path t = MakeToken("t.state");
    Pipe events;
    TokenLocks table(TokenLocks::Kind::kBesideStateFile);
    pid_t child = -1;
    {
        const LockOpening lock = table.Open(t.c_str());
        ASSERT_TRUE(lock.lock && lock.lock->Take());
        // The child holds the inherited descriptor while it waits for the token itself.
        child = Spawn([&] {
            TokenLocks locks(TokenLocks::Kind::kBesideStateFile);
            const LockOpening own = locks.Open(t.c_str());
            Send(events.write, 'w');
            if (!own.lock || !own.lock->Take())
                return 4;
            Send(events.write, 'B');
            return 0;
        });
        ASSERT_GT(child, 0);
        ASSERT_EQ(NextEvent(events.read, 10s), 'w');
        EXPECT_EQ(NextEvent(events.read, 100ms), 0) << "the child got the lock while it was held";
    }  // the operation ends; the backend's table, and its descriptor, live on
    EXPECT_EQ(NextEvent(events.read, 10s), 'B') << "the token stayed locked after the operation";
    EXPECT_TRUE(ExitsCleanly(child, 10s));
}

// A query in a child: exit 0 when it answered the version.
pid_t QueryInChild(const std::string& path) {
    return Spawn([path] {
        std::int32_t version = -1;
        return QueryVersion(&version, path.c_str()) == StatusOk && version == 9 ? 0 : 1;
    });
}

// While one token's lock is held, another token answers at once; an empty path waits for the
// first token's lock, since it is the token it addresses.
TEST_F(VirtualTokenFixture, TwoTokensDoNotWaitForEachOther) {
    const fs::path a = MakeToken("a.state", StateWith(9));
    const fs::path b = MakeToken("b.state", StateWith(9));
    UseTokens({a, b});
    Holder holder(a);
    ASSERT_TRUE(holder.held());

    EXPECT_TRUE(ExitsCleanly(QueryInChild(b.string()), 10s)) << "b waited for a's lock";
    const pid_t onA = QueryInChild(a.string());
    const pid_t onFirst = QueryInChild("");
    EXPECT_FALSE(WaitFor(onA, 300ms).has_value()) << "a answered while its lock was held";
    EXPECT_FALSE(WaitFor(onFirst, 10ms).has_value()) << "the first token answered while locked";
    EXPECT_EQ(StateOf(a)->commandCount, 0u);
    holder.Stop();
    EXPECT_TRUE(ExitsCleanly(onA, 10s));
    EXPECT_TRUE(ExitsCleanly(onFirst, 10s));
    EXPECT_EQ(StateOf(a)->commandCount, 2u);
    EXPECT_EQ(StateOf(b)->commandCount, 1u);
}

// Changes the tokens present once the operation's second command has its reply.
struct MidRun {
    std::function<void()> change;
    int replies = 0;
};

void ChangeAfterSecondReply(void* context, std::int32_t direction, const std::uint8_t*,
                            std::int32_t, std::int32_t, std::int32_t) {
    auto* run = static_cast<MidRun*>(context);
    if (direction == TraceIncoming && ++run->replies == 2)
        run->change();
}

struct TokenChange {
    const char* name;
    bool firstThereAtStart;  // a is there when the operation starts (else b is the first)
    StatusCode expected;
};

void PrintTo(const TokenChange& c, std::ostream* os) {
    *os << c.name;
}

class EmptyPathTokenChangeTest : public VirtualTokenFixture,
                                 public ::testing::WithParamInterface<TokenChange> {};

// An operation of eight commands on the empty path: every command goes to the token it locked,
// though another token becomes the first one mid-run.
TEST_P(EmptyPathTokenChangeTest, CommandsStayWithTheLockedToken) {
    const fs::path a = dir_ / "a.state";
    const fs::path b = MakeToken("b.state");
    if (GetParam().firstThereAtStart)
        MakeToken("a.state");
    UseTokens({a, b});
    MidRun run;
    run.change = [&] {
        if (GetParam().firstThereAtStart)
            fs::remove(a);
        else
            MakeToken("a.state");
    };
    std::array<std::uint8_t, 64> data{};
    data.fill(0x5A);
    SetReportTrace(&ChangeAfterSecondReply, &run);
    const StatusCode status = WriteBlock(data.data(), 0, 64, kDefault, kDefault, "");
    SetReportTrace(nullptr, nullptr);
    EXPECT_EQ(status, GetParam().expected);
    const fs::path other = GetParam().firstThereAtStart ? b : a;
    ASSERT_TRUE(StateOf(other).has_value());
    EXPECT_EQ(StateOf(other)->commandCount, 0u) << "a command went to a token not locked";
    if (!GetParam().firstThereAtStart) {
        EXPECT_EQ(StateOf(b)->commandCount, 8u);
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, EmptyPathTokenChangeTest,
                         ::testing::Values(TokenChange{"LockedTokenGoes", true, StatusNoDevice},
                                           TokenChange{"TokenAppearsInFront", false, StatusOk}),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads of one process on one token, each on its own byte: every read-back is its own value.
TEST_F(VirtualTokenFixture, ThreadsOnOneTokenNeverCrossReplies) {
    const fs::path t = MakeToken("t.state");
    UseTokens({t});
    constexpr int kRounds = 40;
    std::atomic<int> wrong{0};
    auto loop = [&](std::int16_t address, std::uint8_t base) {
        for (int i = 0; i < kRounds; ++i) {
            const std::uint8_t value = static_cast<std::uint8_t>(base + i);
            std::uint8_t back = 0;
            if (WriteBytes(&value, address, 1, kDefault, kDefault, t.c_str()) != StatusOk ||
                ReadBytes(&back, address, 1, kDefault, kDefault, t.c_str()) != StatusOk ||
                back != value)
                ++wrong;
        }
    };
    std::thread first(loop, std::int16_t{10}, std::uint8_t{0x10});
    std::thread second(loop, std::int16_t{11}, std::uint8_t{0x80});
    first.join();
    second.join();
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tokendev::testing
