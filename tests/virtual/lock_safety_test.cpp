// SPDX-License-Identifier: MIT
// The "ex_sim" lock file: one lock for every process of a user whatever its environment, in a
// place no other user can take, block or redirect, with modes that no umask decides.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>

#include <cstring>
#include <functional>

#include "backends.h"
#include "lock_location.h"
#include "tokendev/tokendev.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

constexpr uid_t kSomeoneElse = 65534;  // nobody

bool IsRoot() {
    return ::geteuid() == 0;
}

mode_t ModeOf(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// One end-to-end pipe of single-byte events from the children to the test.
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

using Opener = std::function<int()>;  // opens the lock file, -1 when it cannot
using Setup = std::function<void()>;  // the environment a child runs in

// Process A takes the lock and holds it until told; process B, in another environment, tries
// to take it meanwhile. B must not get it before A has released it: A reports 'a' just before it
// releases, B reports 'B' once it holds the lock, so the order of the events proves exclusion.
::testing::AssertionResult ProcessesExcludeEachOther(const Setup& setupA, const Setup& setupB,
                                                     const Opener& open) {
    Pipe events;
    Pipe release;
    auto child = [&](const Setup& setup, bool holder) {
        return Spawn([&] {
            setup();
            const int lock = open();
            if (lock < 0)
                return 2;
            if (!holder)
                Send(events.write, 'w');
            if (!SystemNamedLock::Wait(lock))
                return 4;
            Send(events.write, holder ? 'A' : 'B');
            if (holder) {
                char c;
                if (::read(release.read, &c, 1) != 1)
                    return 5;
                Send(events.write, 'a');
            }
            SystemNamedLock::Release(lock);
            SystemNamedLock::Close(lock);
            return 0;
        });
    };
    const pid_t a = child(setupA, true);
    auto result = ::testing::AssertionSuccess();
    if (NextEvent(events.read, std::chrono::seconds(10)) != 'A') {
        result = ::testing::AssertionFailure() << "the holder did not get the lock";
        Send(release.write, 'x');
        EXPECT_TRUE(ExitsCleanly(a, std::chrono::seconds(10)));
        return result;
    }
    const pid_t b = child(setupB, false);
    if (NextEvent(events.read, std::chrono::seconds(10)) != 'w')
        result = ::testing::AssertionFailure() << "the second process could not open the lock";
    // Give B every chance to take a lock it should not have.
    else if (NextEvent(events.read, std::chrono::milliseconds(300)) == 'B')
        result = ::testing::AssertionFailure() << "both processes held the lock at once";
    Send(release.write, 'x');
    const char first = NextEvent(events.read, std::chrono::seconds(10));
    const char second = NextEvent(events.read, std::chrono::seconds(10));
    if (result && !(first == 'a' && second == 'B'))
        result = ::testing::AssertionFailure()
                 << "events after the release: '" << first << "' '" << second << "'";
    if (auto done = ExitsCleanly(a, std::chrono::seconds(10)); !done)
        result = done;
    if (auto done = ExitsCleanly(b, std::chrono::seconds(10)); !done)
        result = done;
    return result;
}

struct Environment {
    const char* name;
    void (*setupA)(const fs::path& scratch);
    void (*setupB)(const fs::path& scratch);
};

void PrintTo(const Environment& e, std::ostream* os) {
    *os << e.name;
}

void Keep(const fs::path&) {}

class LockEnvironmentTest : public VirtualTokenFixture,
                            public ::testing::WithParamInterface<Environment> {};

// The library's own rule (the password database's home of the effective uid), in pairs of
// environments that differ the way cron, sudo -u, env -i or a service differ from a terminal.
TEST_P(LockEnvironmentTest, TwoProcessesOfOneUserExcludeEachOther) {
    const fs::path scratch = dir_;
    EXPECT_TRUE(ProcessesExcludeEachOther([&] { GetParam().setupA(scratch); },
                                          [&] { GetParam().setupB(scratch); },
                                          [] { return int(SystemNamedLock::Open("ex_sim")); }));
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, LockEnvironmentTest,
    ::testing::Values(Environment{"RuntimeDirSetAndUnset", Keep,
                                  [](const fs::path&) { ::unsetenv("XDG_RUNTIME_DIR"); }},
                      Environment{"RuntimeDirSetToAnotherFolder", Keep,
                                  [](const fs::path& s) {
                                      ::mkdir((s / "other-run").c_str(), 0700);
                                      ::setenv("XDG_RUNTIME_DIR", (s / "other-run").c_str(), 1);
                                  }},
                      Environment{"RuntimeDirRelative", Keep,
                                  [](const fs::path&) { ::setenv("XDG_RUNTIME_DIR", "run", 1); }},
                      Environment{"HomeElsewhere", Keep,
                                  [](const fs::path& s) {
                                      ::mkdir((s / "other-home").c_str(), 0700);
                                      ::setenv("HOME", (s / "other-home").c_str(), 1);
                                  }},
                      Environment{"TmpdirElsewhere", Keep,
                                  [](const fs::path& s) { ::setenv("TMPDIR", s.c_str(), 1); }},
                      Environment{"WorkingDirectoryElsewhere", Keep,
                                  [](const fs::path& s) {
                                      if (::chdir(s.c_str()) != 0)
                                          ::_exit(6);
                                  }},
                      Environment{"EmptyEnvironment", Keep, [](const fs::path&) { ::clearenv(); }},
                      Environment{"Umask0177And0777", [](const fs::path&) { ::umask(0177); },
                                  [](const fs::path&) { ::umask(0777); }}),
    [](const auto& info) { return std::string(info.param.name); });

// First use under a hostile umask: the folder and the file are made with their own modes, both
// processes still exclude each other, and a later run with an ordinary umask uses the same file.
class FirstUseUmaskTest : public VirtualTokenFixture,
                          public ::testing::WithParamInterface<mode_t> {};

TEST_P(FirstUseUmaskTest, MakesPrivateModesAndOneLock) {
    const fs::path home = dir_ / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    const mode_t mask = GetParam();
    const auto inHome = [&] {
        return lock_location::OpenIn(home.string(), "ex_sim").file.release();
    };
    EXPECT_TRUE(ProcessesExcludeEachOther([&] { ::umask(mask); }, [&] { ::umask(mask); }, inHome));
    EXPECT_EQ(ModeOf(home / ".tokendev"), 0700u);
    EXPECT_EQ(ModeOf(home / ".tokendev" / "ex_sim"), 0600u);
    const auto again = lock_location::OpenIn(home.string(), "ex_sim");
    EXPECT_GE(again.file.get(), 0) << again.reason;
}

INSTANTIATE_TEST_SUITE_P(Umasks, FirstUseUmaskTest, ::testing::Values(mode_t{0177}, mode_t{0777}),
                         [](const auto& info) {
                             return info.param == 0177 ? std::string("Umask0177")
                                                       : std::string("Umask0777");
                         });

// A first use cut short between making the folder or file and setting its mode leaves the umask's
// mode (0000 under umask 0777); the next run finishes the job instead of failing for good.
TEST_F(VirtualTokenFixture, FolderOrFileLeftWithTheUmasksModeIsFinished) {
    for (const bool fileToo : {false, true}) {
        const fs::path home = dir_ / (fileToo ? "home-file" : "home-folder");
        ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
        const fs::path folder = home / ".tokendev";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (fileToo) {
            WriteFile(folder / "ex_sim", "");
            ASSERT_EQ(::chmod((folder / "ex_sim").c_str(), 0), 0);
        } else {
            ASSERT_EQ(::chmod(folder.c_str(), 0), 0);
        }
        const auto opened = lock_location::OpenIn(home.string(), "ex_sim");
        EXPECT_GE(opened.file.get(), 0) << opened.reason;
        EXPECT_EQ(ModeOf(folder), 0700u);
        EXPECT_EQ(ModeOf(folder / "ex_sim"), 0600u);
    }
}

// Ways the lock's place can be unfit; each is refused with the folder and the reason named, and
// nothing is created or changed anywhere a symlink points.
struct Unfit {
    const char* name;
    void (*make)(const fs::path& home, const fs::path& scratch);
    const char* reason;  // a piece of the reason given
    bool homeNamed;      // the home folder, not the lock folder, is named
    bool needsRoot;
};

void PrintTo(const Unfit& c, std::ostream* os) {
    *os << c.name;
}

void GiveAway(const fs::path& path) {
    if (::lchown(path.c_str(), kSomeoneElse, kSomeoneElse) != 0)
        ADD_FAILURE() << "chown failed: " << std::strerror(errno);
}

void MakeFolder(const fs::path& home, mode_t mode = 0700) {
    ::mkdir((home / ".tokendev").c_str(), 0700);
    ::chmod((home / ".tokendev").c_str(), mode);
}

void MakeFile(const fs::path& home, mode_t mode = 0600) {
    MakeFolder(home);
    WriteFile(home / ".tokendev" / "ex_sim", "");
    ::chmod((home / ".tokendev" / "ex_sim").c_str(), mode);
}

class UnfitPlaceTest : public VirtualTokenFixture, public ::testing::WithParamInterface<Unfit> {};

TEST_P(UnfitPlaceTest, IsRefusedWithTheFolderAndTheReason) {
    if (GetParam().needsRoot && !IsRoot())
        GTEST_SKIP() << "needs root to give a file to another user";
    const fs::path home = dir_ / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    WriteFile(dir_ / "victim", "precious");
    ::chmod((dir_ / "victim").c_str(), 0644);
    GetParam().make(home, dir_);

    const auto opened = lock_location::OpenIn(home.string(), "ex_sim");
    EXPECT_LT(opened.file.get(), 0);
    EXPECT_NE(opened.reason.find(GetParam().reason), std::string::npos) << opened.reason;
    EXPECT_EQ(opened.folder, GetParam().homeNamed ? home.string() : (home / ".tokendev").string());
    EXPECT_EQ(ReadFile(dir_ / "victim"), "precious");
    EXPECT_EQ(ModeOf(dir_ / "victim"), 0644u);
    EXPECT_FALSE(fs::exists(dir_ / "would-be-created"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnfitPlaceTest,
    ::testing::Values(
        Unfit{"HomeMissing", [](const fs::path& h, const fs::path&) { fs::remove(h); },
              "home folder cannot be opened", true, false},
        Unfit{"HomeWritableByOthers",
              [](const fs::path& h, const fs::path&) { ::chmod(h.c_str(), 0777); },
              "home folder is writable by other users (mode 0777)", true, false},
        Unfit{"HomeOfSomeoneElse", [](const fs::path& h, const fs::path&) { GiveAway(h); },
              "home folder belongs to uid 65534", true, true},
        Unfit{"FolderOfSomeoneElse",
              [](const fs::path& h, const fs::path&) {
                  MakeFolder(h);
                  GiveAway(h / ".tokendev");
              },
              "folder belongs to uid 65534", false, true},
        Unfit{"FolderOpenToOthers", [](const fs::path& h, const fs::path&) { MakeFolder(h, 0755); },
              "folder is open to other users (mode 0755", false, false},
        Unfit{"FolderIsASymlink",
              [](const fs::path& h, const fs::path& s) {
                  ::mkdir((s / "real").c_str(), 0700);
                  fs::create_directory_symlink(s / "real", h / ".tokendev");
              },
              "symbolic link", false, false},
        Unfit{"FolderIsAFile",
              [](const fs::path& h, const fs::path&) { WriteFile(h / ".tokendev", ""); },
              "no folder", false, false},
        Unfit{"FileOfSomeoneElse",
              [](const fs::path& h, const fs::path&) {
                  MakeFile(h);
                  GiveAway(h / ".tokendev" / "ex_sim");
              },
              "lock file ex_sim belongs to uid 65534", false, true},
        Unfit{"FileOpenToOthers", [](const fs::path& h, const fs::path&) { MakeFile(h, 0644); },
              "lock file ex_sim is open to other users (mode 0644", false, false},
        Unfit{"FileIsASymlink",
              [](const fs::path& h, const fs::path& s) {
                  MakeFolder(h);
                  fs::create_symlink(s / "victim", h / ".tokendev" / "ex_sim");
              },
              "symbolic link", false, false},
        Unfit{"FileIsADanglingSymlink",
              [](const fs::path& h, const fs::path& s) {
                  MakeFolder(h);
                  fs::create_symlink(s / "would-be-created", h / ".tokendev" / "ex_sim");
              },
              "symbolic link", false, false},
        Unfit{"FileIsAFifo",
              [](const fs::path& h, const fs::path&) {
                  MakeFolder(h);
                  ::mkfifo((h / ".tokendev" / "ex_sim").c_str(), 0600);
              },
              "not a regular file", false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VirtualTokenFixture, LockNameMustBeAPlainFileName) {
    const fs::path home = dir_ / "home";
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    for (const char* name : {"", ".", "..", "../ex_sim", "a/b"})
        EXPECT_LT(lock_location::OpenIn(home.string(), name).file.get(), 0) << name;
    EXPECT_LT(lock_location::OpenIn(home.string(), nullptr).file.get(), 0);
    EXPECT_FALSE(fs::exists(dir_ / "ex_sim"));
}

TEST_F(VirtualTokenFixture, TheLockIsInTheHomeThePasswordDatabaseNames) {
    std::string reason;
    const auto home = lock_location::HomeFolder(::geteuid(), reason);
    ASSERT_TRUE(home.has_value()) << reason;
    SavedVariable homeVariable("HOME");
    homeVariable.Set((dir_ / "elsewhere").string());
    const auto opened = lock_location::Open("ex_sim");
    homeVariable.Restore();
    ASSERT_GE(opened.file.get(), 0) << opened.folder << ": " << opened.reason;
    struct stat held {};
    struct stat named {};
    ASSERT_EQ(::fstat(opened.file.get(), &held), 0);
    ASSERT_EQ(::stat((fs::path(*home) / ".tokendev" / "ex_sim").c_str(), &named), 0);
    EXPECT_EQ(held.st_ino, named.st_ino);
    EXPECT_EQ(held.st_dev, named.st_dev);
    EXPECT_EQ(held.st_mode & 07777, 0600u);
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
}

// Runs body as another unprivileged user in a child; its exit code.
template <typename Body>
int AsSomeoneElse(Body&& body) {
    const pid_t pid = Spawn([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kSomeoneElse) != 0 ||
            ::setuid(kSomeoneElse) != 0)
            return 90;
        return static_cast<int>(body());
    });
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 99;
}

// Another user can neither open the user's lock file (to hold its flock for ever) nor make the
// user's lock folder; a user the password database gives no usable home gets a clear refusal.
TEST_F(VirtualTokenFixture, AnotherUserCannotTakeOrBlockTheLock) {
    if (!IsRoot())
        GTEST_SKIP() << "needs root to act as a second user";
    const fs::path home = dir_ / "home";
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);  // readable by all, writable by its owner only
    const fs::path other = dir_ / "other-home";
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    {
        const auto mine = lock_location::OpenIn(home.string(), "ex_sim");
        ASSERT_GE(mine.file.get(), 0) << mine.reason;
    }
    EXPECT_EQ(AsSomeoneElse([&] {
                  const int fd = ::open((home / ".tokendev" / "ex_sim").c_str(), O_RDONLY);
                  return fd < 0 && errno == EACCES ? 0 : 1;
              }),
              0)
        << "another user could open the lock file";
    EXPECT_EQ(
        AsSomeoneElse([&] { return ::mkdir((other / ".tokendev").c_str(), 0700) == 0 ? 1 : 0; }), 0)
        << "another user could make a lock folder in a home not theirs";
    EXPECT_EQ(AsSomeoneElse([] {
                  const auto opened = lock_location::Open("ex_sim");
                  return opened.file.get() < 0 && opened.folder == "/nonexistent" &&
                                 opened.reason.find("cannot be opened") != std::string::npos
                             ? 0
                             : 1;
              }),
              0)
        << "nobody's home /nonexistent must be refused with its reason";
}

}  // namespace
}  // namespace tokendev::testing
