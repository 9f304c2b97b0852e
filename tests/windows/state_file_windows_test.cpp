// SPDX-License-Identifier: MIT
// The virtual token's state file on Windows: LockFileEx on a companion lock file and MoveFileEx
// replacing the state, across processes.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "state_file.h"
#include "win_handle.h"

namespace tokendev::soft_token {
namespace {

using testing::ChildProcess;
using testing::Widen;
using namespace std::chrono_literals;

// Reads the whole file as bytes; for a missing file the stream yields nothing, so the result is an
// empty string.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A report of kDefaultReportLength bytes, zero but for its first two, which the tests send through
// SetFeature as one transfer.
std::vector<std::uint8_t> VersionQuery() {
    std::vector<std::uint8_t> report(kDefaultReportLength, 0);
    report[0] = 2;
    report[1] = 0x01;
    return report;
}

// A fresh folder under the user's temporary folder, removed with what it holds.
class StateFileWindowsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
        // The process id and the test's name give each test a folder of its own, and
        // CreateDirectoryA fails on a folder that already exists, so a test stops rather than
        // start among leftover files.
        dir_ = std::string(temp) + "tokendev-state-" + std::to_string(GetCurrentProcessId()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(CreateDirectoryA(dir_.c_str(), nullptr)) << dir_;
        path_ = dir_ + "\\token.state";
    }
    // Only the plain files Entries lists are deleted before the folder; a subfolder left inside
    // would make RemoveDirectoryA fail without notice.
    void TearDown() override {
        for (const auto& name : Entries())
            DeleteFileA((dir_ + "\\" + name).c_str());
        RemoveDirectoryA(dir_.c_str());
    }

    // Names are sorted, with "." and ".." dropped, so a listing compares equal to kStateAndLock
    // whatever order the search returns.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        WIN32_FIND_DATAA found{};
        const HANDLE search = FindFirstFileA((dir_ + "\\*").c_str(), &found);
        if (search == INVALID_HANDLE_VALUE)
            return names;
        do {
            const std::string name = found.cFileName;
            if (name != "." && name != "..")
                names.push_back(name);
        } while (FindNextFileA(search, &found));
        FindClose(search);
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    std::string path_;
};

// The files a stored token leaves, in the sorted order Entries gives: the state and its companion
// lock.
const std::vector<std::string> kStateAndLock = {"token.state", "token.state.lock"};

TEST_F(StateFileWindowsTest, MissingFileIsAnAbsentTokenUntilStoreCreatesIt) {
    const StateFileToken token(path_);
    EXPECT_FALSE(token.Load().has_value());
    // Without a state file a transfer fails rather than create one.
    EXPECT_FALSE(token.SetFeature(VersionQuery()));
    EXPECT_TRUE(Entries().empty()) << "nothing is created for a missing file";

    ASSERT_TRUE(token.Store(TokenState{}));
    const auto loaded = token.Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, TokenState{});
    EXPECT_EQ(Slurp(path_), FormatState(TokenState{}));
    EXPECT_EQ(Entries(), kStateAndLock) << "no temporary file is left";
}

TEST_F(StateFileWindowsTest, TransfersAreKeptForTheNextOpener) {
    // A fresh StateFileToken for each step, so what GetFeature and Load see can only have come
    // through the file.
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    ASSERT_TRUE(StateFileToken(path_).SetFeature(VersionQuery()));
    std::vector<std::uint8_t> reply(kDefaultReportLength, 0);
    reply[0] = 1;
    ASSERT_TRUE(StateFileToken(path_).GetFeature(reply));
    EXPECT_EQ(reply[0], 9);
    const auto loaded = StateFileToken(path_).Load();
    ASSERT_TRUE(loaded.has_value());
    // One SetFeature and one GetFeature together leave a count of one.
    EXPECT_EQ(loaded->commandCount, 1u);
    EXPECT_EQ(Entries(), kStateAndLock) << "replacing leaves no temporary file";
}

TEST_F(StateFileWindowsTest, StoreReplacesTheWholeState) {
    TokenState state;
    // Values other than the defaults, so Load compares equal only if these fields survive the
    // round trip.
    state.version = 200;
    state.byteArea[17] = 0xA5;
    ASSERT_TRUE(StateFileToken(path_).Store(state));
    ASSERT_TRUE(StateFileToken(path_).Store(state)) << "a second store replaces the file";
    EXPECT_EQ(StateFileToken(path_).Load(), state);
}

// A corrupt file, a folder or a missing folder is an absent token, and nothing is written.
TEST_F(StateFileWindowsTest, UnusablePathsAreAnAbsentToken) {
    { std::ofstream(path_, std::ios::binary) << "not a state file\n"; }
    EXPECT_FALSE(StateFileToken(path_).Load().has_value());
    EXPECT_FALSE(StateFileToken(path_).SetFeature(VersionQuery()));
    // The failed SetFeature leaves the corrupt file exactly as it was.
    EXPECT_EQ(Slurp(path_), "not a state file\n");

    const std::string folder = dir_ + "\\folder";
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    EXPECT_FALSE(StateFileToken(folder).Load().has_value());
    RemoveDirectoryA(folder.c_str());

    // A path in a missing folder is not created; the check below proves the folder still does not
    // exist.
    EXPECT_FALSE(StateFileToken(dir_ + "\\nowhere\\token.state").Load().has_value());
    EXPECT_EQ(GetFileAttributesA((dir_ + "\\nowhere").c_str()), INVALID_FILE_ATTRIBUTES);
}

// Several processes send to one token at once; the lock and the replace lose no transfer.
TEST_F(StateFileWindowsTest, ConcurrentProcessesLoseNoTransfer) {
    // Three processes of forty transfers each expect a count of 120; a transfer lost between two
    // processes' read and replace would leave it lower.
    constexpr int kProcesses = 3;
    constexpr int kTransfersEach = 40;
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    std::vector<std::unique_ptr<ChildProcess>> children;
    for (int p = 0; p < kProcesses; ++p) {
        // All children run on the same path and are started before any is awaited, so their
        // transfers overlap.
        children.push_back(std::make_unique<ChildProcess>(
            L"suite_helper.exe",
            L"transfers \"" + Widen(path_) + L"\" " + std::to_wstring(kTransfersEach)));
        ASSERT_TRUE(children.back()->started());
    }
    for (auto& child : children)
        EXPECT_EQ(child->Wait(120s), 0);
    const auto loaded = StateFileToken(path_).Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->commandCount, static_cast<std::uint32_t>(kProcesses * kTransfersEach));
    // However many replaces ran at once, no temporary file outlives them.
    EXPECT_EQ(Entries(), kStateAndLock);
}

}  // namespace
}  // namespace tokendev::soft_token
