// SPDX-License-Identifier: MIT
// The "ex_sim" lock file lives only where nobody else can reach it: a planted symlink is not
// followed, and directories that others may enter, or that belong to someone else, are refused.
#include <fcntl.h>

#include "backends.h"
#include "posix_flock_lock.h"
#include "tokendev/tokendev.h"
#include "virtual_fixture.h"

namespace tokendev::testing {
namespace {

using LockSafetyTest = VirtualTokenFixture;

constexpr uid_t kSomeoneElse = 65534;  // nobody

bool IsRoot() {
    return ::geteuid() == 0;
}

TEST_F(LockSafetyTest, LockFileIsCreatedPrivateInTheRuntimeDirectory) {
    const fs::path t = MakeToken("t.state");
    UseTokens({t});
    std::int32_t version = -1;
    ASSERT_EQ(QueryVersion(&version, t.c_str()), StatusOk);
    struct stat st {};
    ASSERT_EQ(::lstat((runtimeDir_ / "ex_sim").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LockSafetyTest, PlantedSymlinkIsNotFollowedAndTheTokenIsNotTouched) {
    const fs::path t = MakeToken("t.state");
    const std::string before = ReadFile(t);
    const fs::path target = dir_ / "victim";
    WriteFile(target, "precious");
    const auto mode = fs::status(target).permissions();
    fs::create_symlink(target, runtimeDir_ / "ex_sim");
    UseTokens({t});

    std::int32_t version = -1;
    EXPECT_EQ(QueryVersion(&version, t.c_str()), StatusLockUnavailable);
    EXPECT_EQ(version, -1);
    char path[TOKENDEV_PATH_SIZE] = "unchanged";
    EXPECT_EQ(LocateDevice(0, path), StatusLockUnavailable);
    EXPECT_EQ(path[0], '\0');

    EXPECT_EQ(ReadFile(target), "precious");
    EXPECT_EQ(fs::status(target).permissions(), mode);
    EXPECT_EQ(ReadFile(t), before) << "the token must not see a command";
}

TEST_F(LockSafetyTest, DanglingSymlinkCreatesNothingAtItsTarget) {
    const fs::path target = dir_ / "would-be-created";
    fs::create_symlink(target, runtimeDir_ / "ex_sim");
    EXPECT_EQ(SystemNamedLock::Open("ex_sim"), kInvalidHandle);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(LockSafetyTest, RuntimeDirectoryOthersCanEnterIsNotUsed) {
    ASSERT_EQ(::chmod(runtimeDir_.c_str(), 0770), 0);
    const auto directory = posix_lock::LockDirectory(runtimeDir_.c_str(), (dir_ / "own").string());
    ASSERT_TRUE(directory.has_value());
    EXPECT_EQ(*directory, (dir_ / "own").string()) << "falls back to a directory of our own";
    struct stat st {};
    ASSERT_EQ(::lstat(directory->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LockSafetyTest, RelativeRuntimeDirectoryIsNotUsed) {
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    const auto directory = posix_lock::LockDirectory("run", (dir_ / "own").string());
    fs::current_path(cwd);
    EXPECT_EQ(directory, (dir_ / "own").string());
}

// Ways a directory can fail to be private; each is refused both as the runtime directory and as
// the fallback, so no lock directory is found at all.
struct UnsafeDirectory {
    const char* name;
    void (*make)(const fs::path& at, const fs::path& scratch);
    bool needsRoot;
};

void PrintTo(const UnsafeDirectory& c, std::ostream* os) {
    *os << c.name;
}

class UnsafeDirectoryTest : public VirtualTokenFixture,
                            public ::testing::WithParamInterface<UnsafeDirectory> {};

TEST_P(UnsafeDirectoryTest, IsRefused) {
    if (GetParam().needsRoot && !IsRoot())
        GTEST_SKIP() << "needs root to give a directory away";
    const fs::path candidate = dir_ / "candidate";
    GetParam().make(candidate, dir_);
    EXPECT_EQ(posix_lock::LockDirectory(candidate.c_str(), candidate.string()), std::nullopt);
    EXPECT_EQ(posix_lock::OpenLockFile(candidate.string(), "ex_sim"), kInvalidHandle);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, UnsafeDirectoryTest,
    ::testing::Values(UnsafeDirectory{"GroupAccess",
                                      [](const fs::path& at, const fs::path&) {
                                          ::mkdir(at.c_str(), 0700);
                                          ::chmod(at.c_str(), 0750);
                                      },
                                      false},
                      UnsafeDirectory{"OtherAccess",
                                      [](const fs::path& at, const fs::path&) {
                                          ::mkdir(at.c_str(), 0700);
                                          ::chmod(at.c_str(), 0701);
                                      },
                                      false},
                      UnsafeDirectory{"SymlinkToPrivateDirectory",
                                      [](const fs::path& at, const fs::path& scratch) {
                                          ::mkdir((scratch / "real").c_str(), 0700);
                                          fs::create_directory_symlink(scratch / "real", at);
                                      },
                                      false},
                      UnsafeDirectory{
                          "RegularFile",
                          [](const fs::path& at, const fs::path&) { WriteFile(at, "x"); }, false},
                      UnsafeDirectory{"OwnedBySomeoneElse",
                                      [](const fs::path& at, const fs::path&) {
                                          ::mkdir(at.c_str(), 0700);
                                          if (::chown(at.c_str(), kSomeoneElse, kSomeoneElse) != 0)
                                              ADD_FAILURE() << "chown failed";
                                      },
                                      true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LockSafetyTest, RuntimeDirectoryNamedWithATrailingSlashStillMayNotBeASymlink) {
    ::mkdir((dir_ / "real").c_str(), 0700);
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    const std::string withSlash = (dir_ / "link").string() + "/";
    EXPECT_EQ(posix_lock::LockDirectory(withSlash.c_str(), (dir_ / "own").string()),
              (dir_ / "own").string());
}

TEST_F(LockSafetyTest, LockFileThatIsNoRegularFileOrNotOursIsRefused) {
    ASSERT_EQ(::mkfifo((runtimeDir_ / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(posix_lock::OpenLockFile(runtimeDir_.string(), "fifo"), kInvalidHandle);
    fs::create_directory(runtimeDir_ / "dir");
    EXPECT_EQ(posix_lock::OpenLockFile(runtimeDir_.string(), "dir"), kInvalidHandle);
    if (IsRoot()) {
        WriteFile(runtimeDir_ / "theirs", "");
        ASSERT_EQ(::chown((runtimeDir_ / "theirs").c_str(), kSomeoneElse, kSomeoneElse), 0);
        EXPECT_EQ(posix_lock::OpenLockFile(runtimeDir_.string(), "theirs"), kInvalidHandle);
    }
}

TEST_F(LockSafetyTest, LockNameMustBeAPlainFileName) {
    for (const char* name : {"", ".", "..", "../ex_sim", "a/b"})
        EXPECT_EQ(posix_lock::OpenLockFile(runtimeDir_.string(), name), kInvalidHandle) << name;
    EXPECT_EQ(posix_lock::OpenLockFile(runtimeDir_.string(), nullptr), kInvalidHandle);
}

}  // namespace
}  // namespace tokendev::testing
