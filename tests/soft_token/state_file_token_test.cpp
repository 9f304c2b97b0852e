// SPDX-License-Identifier: MIT
// A token kept in a state file: absent when missing, never overwritten when corrupt, one
// consistent token for every process that opens the file, each transfer atomic, and left alone
// while a token-emulator claims it.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "claimed_file.h"
#include "file_lock.h"
#include "state_file.h"

namespace tokendev::soft_token {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Gives 0 when stat fails; tests compare inode numbers to tell a rewrite in place from a
// replacement by a new file.
ino_t InodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Report 2 carrying one command, in a report of the default length.
Bytes Command(std::initializer_list<std::uint8_t> frame) {
    // Byte 0 holds report number 2 and the frame starts at byte 1; the rest of the default-length
    // report stays zero.
    Bytes report(static_cast<std::size_t>(kDefaultReportLength), 0);
    report[0] = 2;
    std::copy(frame.begin(), frame.end(), report.begin() + 1);
    return report;
}

Bytes WriteByteCommand(std::uint8_t address, std::uint8_t value) {
    const Password& p = kResetWritePassword;
    // Write-byte code 0x11 with selector 0x40 for addresses below 256, authorised by the reset
    // write password that a default TokenState holds.
    return Command({0x11, 0x40, address, value, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]});
}

Bytes FetchBuffer() {
    Bytes reply(static_cast<std::size_t>(kDefaultReportLength), 0);
    // Report number 1 is the only one the token answers on a fetch.
    reply[0] = 1;
    return reply;
}

class StateFileTokenTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp rewrites the X characters in place, hence the
        // writable buffer from pattern.data().
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/statefile-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        path_ = dir_ / "token.state";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Tests use this to prove no temporary or stray file was left in the private directory.
    std::vector<std::string> DirectoryEntries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_))
            names.push_back(e.path().filename());
        return names;
    }

    fs::path dir_;
    fs::path path_;
};

// Every entry point must fail cleanly on a missing file, and none may create it.
TEST_F(StateFileTokenTest, MissingFileIsAnAbsentTokenAndIsNeverCreated) {
    const StateFileToken token(path_);
    EXPECT_FALSE(token.Load().has_value());
    EXPECT_FALSE(token.ReportLength().has_value());
    EXPECT_FALSE(token.SetFeature(Command({0x01})));
    Bytes reply = FetchBuffer();
    EXPECT_FALSE(token.GetFeature(reply));
    EXPECT_TRUE(DirectoryEntries().empty()) << "nothing created";
}

TEST_F(StateFileTokenTest, StoreCreatesAMissingFilePrivately) {
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    EXPECT_EQ(ReadFile(path_), FormatState(TokenState{}));
    // Masking with perms::all keeps only the nine rwx bits, so the file must be exactly 0600
    // whatever the process umask allows.
    EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"token.state"}) << "no temp file left";
}

// The missing parent directory must be neither created nor treated as an error that writes
// something.
TEST_F(StateFileTokenTest, MissingDirectoryMeansAbsentToken) {
    const StateFileToken token((dir_ / "nowhere" / "token.state").string());
    EXPECT_FALSE(token.Load().has_value());
    EXPECT_FALSE(token.SetFeature(Command({0x01})));
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

struct CorruptFile {
    const char* name;
    std::string content;
};

void PrintTo(const CorruptFile& c, std::ostream* os) {
    *os << c.name;
}

// Every call on a corrupt file fails, and the file stays exactly as it was.
class CorruptFileTest : public StateFileTokenTest,
                        public ::testing::WithParamInterface<CorruptFile> {};

// Covers every public call on the same corrupt content, then checks the bytes, the inode and the
// directory, so a call that rewrote, replaced or renamed the file would be caught.
TEST_P(CorruptFileTest, EveryCallFailsAndTheFileIsKept) {
    WriteFile(path_, GetParam().content);
    const ino_t inode = InodeOf(path_);
    const StateFileToken token(path_);

    EXPECT_FALSE(token.Load().has_value());
    EXPECT_FALSE(token.ReportLength().has_value());
    EXPECT_FALSE(token.SetFeature(Command({0x01})));
    Bytes reply = FetchBuffer();
    // Marks the buffer so a fetch that partly wrote it before failing is caught.
    reply[1] = 0xAA;
    const Bytes before = reply;
    EXPECT_FALSE(token.GetFeature(reply));
    EXPECT_EQ(reply, before) << "a failed fetch leaves the buffer";

    EXPECT_EQ(ReadFile(path_), GetParam().content);
    EXPECT_EQ(InodeOf(path_), inode);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"token.state"});
}

std::string WithVersion(const std::string& version) {
    std::string text = FormatState(TokenState{});
    // "version 9" is nine characters, so the whole key and value are swapped for the given version
    // text.
    text.replace(text.find("version 9"), 9, "version " + version);
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Contents, CorruptFileTest,
    ::testing::Values(CorruptFile{"Empty", ""}, CorruptFile{"Garbage", "garbage\n"},
                      CorruptFile{"VersionOutOfRange", WithVersion("256")},
                      CorruptFile{"CutShort", FormatState(TokenState{}).substr(0, 3000)},
                      CorruptFile{"TextAfterEnd", FormatState(TokenState{}) + "x"},
                      CorruptFile{"Oversized", std::string(70000, 'A')}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain read-only open of a FIFO waits for a writer, so an implementation that opened it that
// way would hang this test instead of failing it.
TEST_F(StateFileTokenTest, PathNamingADirectoryOrFifoIsAnAbsentToken) {
    fs::create_directory(path_);
    EXPECT_FALSE(StateFileToken(path_).Load().has_value());
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_FALSE(StateFileToken(fifo).Load().has_value()) << "and the open must not block";
}

// Each step uses a fresh StateFileToken, so the write and its pending reply can reach the next
// step only through the file.
TEST_F(StateFileTokenTest, EveryTransferIsKeptForTheNextOpener) {
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    ASSERT_TRUE(StateFileToken(path_).SetFeature(WriteByteCommand(10, 0x42)));
    Bytes reply = FetchBuffer();
    ASSERT_TRUE(StateFileToken(path_).GetFeature(reply));
    // Byte 1 of a write-byte reply is 1 on success.
    EXPECT_EQ(reply[1], 1);
    const auto loaded = StateFileToken(path_).Load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->byteArea[10], 0x42);
    EXPECT_EQ(loaded->commandCount, 1u);
}

// The pending reply is part of the stored state, so whoever fetches sees the reply to the latest
// command in the file; 0x54 is the first identity byte.
TEST_F(StateFileTokenTest, PendingReplyBelongsToTheTokenNotToTheSender) {
    // Two senders without any lock of their own: the later command's reply answers both.
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    const StateFileToken first(path_), second(path_);
    ASSERT_TRUE(first.SetFeature(Command({0x01})));   // version 9
    ASSERT_TRUE(second.SetFeature(Command({0x02})));  // identity 54 4B 00 01 ...
    Bytes reply = FetchBuffer();
    ASSERT_TRUE(first.GetFeature(reply));
    EXPECT_EQ(reply[0], 0x54);
}

// With loseReplyAt = 1 the first command's fetch fails; that consumption must be saved so a new
// opener's fetch succeeds and sees version 9.
TEST_F(StateFileTokenTest, LostReplyFlagIsConsumedInTheFile) {
    TokenState s;
    s.faults.loseReplyAt = 1;
    ASSERT_TRUE(StateFileToken(path_).Store(s));
    ASSERT_TRUE(StateFileToken(path_).SetFeature(Command({0x01})));
    Bytes reply = FetchBuffer();
    EXPECT_FALSE(StateFileToken(path_).GetFeature(reply));
    EXPECT_TRUE(StateFileToken(path_).GetFeature(reply));
    EXPECT_EQ(reply[0], 9);
}

TEST_F(StateFileTokenTest, StoreReplacesAndLoadReadsBack) {
    TokenState s;
    s.version = 3;
    s.reportLength = 600;
    s.blockOnly[7] = 0x99;
    const StateFileToken token(path_);
    ASSERT_TRUE(token.Store(s));
    EXPECT_EQ(token.Load(), s);
    EXPECT_EQ(token.ReportLength(), 600);

    // Version 256 is outside what the text form accepts, so Store must refuse it and leave the
    // previously stored state readable.
    TokenState invalid = s;
    invalid.version = 256;
    EXPECT_FALSE(token.Store(invalid));
    EXPECT_EQ(token.Load(), s);
}

// Several processes hammer one file; the lock and the atomic replace must lose no transfer.
TEST_F(StateFileTokenTest, ConcurrentProcessesLoseNoTransfer) {
    constexpr int kProcesses = 3;
    constexpr int kCommandsEach = 60;
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child owns one address and writes it 60 times; a lost read-modify-write between
        // processes would show as a low command count or a missing byte.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const StateFileToken token(path_);
            bool ok = true;
            for (int i = 0; i < kCommandsEach; ++i) {
                // SetFeature is evaluated before ok, so every command is still sent after a
                // failure.
                ok = token.SetFeature(WriteByteCommand(static_cast<std::uint8_t>(p), 0x10 + p)) &&
                     ok;
            }
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto loaded = StateFileToken(path_).Load();
    ASSERT_TRUE(loaded.has_value());
    // 3 processes times 60 commands gives exactly 180 in both counters.
    EXPECT_EQ(loaded->commandCount, static_cast<std::uint32_t>(kProcesses * kCommandsEach));
    EXPECT_EQ(loaded->commandsByCode[0x11], static_cast<std::uint32_t>(kProcesses * kCommandsEach));
    for (int p = 0; p < kProcesses; ++p)
        EXPECT_EQ(loaded->byteArea[static_cast<std::size_t>(p)], 0x10 + p);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"token.state"});
}

// A save replaces the file with a new one: that one must carry the old one's mode, owner and
// group, or a user's token used once by root (or with another umask) is lost to its user.
struct Ownership {
    const char* name;
    mode_t mode;
    bool otherOwner;  // owned by another user (needs root to set up)
};

void PrintTo(const Ownership& c, std::ostream* os) {
    *os << c.name;
}

class SaveKeepsOwnershipTest : public StateFileTokenTest,
                               public ::testing::WithParamInterface<Ownership> {};

TEST_P(SaveKeepsOwnershipTest, AfterATransfer) {
    // Used as both user and group id.
    constexpr uid_t kNobody = 65534;
    if (GetParam().otherOwner && ::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    if (GetParam().otherOwner) {
        // Only root can hand the file to another user; the chmod after it sets the mode under
        // test, including the group bits.
        ASSERT_EQ(::chown(path_.c_str(), kNobody, kNobody), 0);
    }
    ASSERT_EQ(::chmod(path_.c_str(), GetParam().mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(path_.c_str(), &before), 0);

    ASSERT_TRUE(StateFileToken(path_).SetFeature(WriteByteCommand(3, 0x33)));

    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // A new inode shows the save went through a replacement file, which is exactly the case where
    // mode and owner could be lost.
    EXPECT_NE(after.st_ino, before.st_ino) << "the file was replaced";
    // 07777 also keeps the setuid, setgid and sticky bits in the comparison.
    EXPECT_EQ(after.st_mode & 07777, GetParam().mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(StateFileToken(path_).Load()->byteArea[3], 0x33);
}

INSTANTIATE_TEST_SUITE_P(Files, SaveKeepsOwnershipTest,
                         ::testing::Values(Ownership{"Private", 0600, false},
                                           Ownership{"GroupReadable", 0640, false},
                                           Ownership{"SharedWithGroup", 0660, false},
                                           Ownership{"AnotherUsersFile", 0644, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user who may write another user's file, but not give a file away, must not take the token
// over by saving it: the save fails and the file stays the other user's.
TEST_F(StateFileTokenTest, ASaveThatCannotKeepTheOwnerChangesNothing) {
    constexpr uid_t kNobody = 65534;
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    // World-writable file and directory let the second user write and rename, but only root could
    // give a new file back to root.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    const std::string before = ReadFile(path_);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // setgid comes first because after setuid the process no longer has the right to change
        // its group; exit 2 marks a failed setup, 1 a save that wrongly succeeded.
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(2);
        ::_exit(StateFileToken(path_).SetFeature(WriteByteCommand(3, 0x33)) ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    struct stat after {};
    ASSERT_EQ(::stat(path_.c_str(), &after), 0);
    // The file must still belong to root and hold its old text, and no temporary may be left
    // behind.
    EXPECT_EQ(after.st_uid, 0u);
    EXPECT_EQ(ReadFile(path_), before);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"token.state"});
}

// The longest file names leave no room for the temporary suffix; they must still work, each with
// temporary names of its own.
TEST_F(StateFileTokenTest, LongestFileNamesWork) {
    // A name of NAME_MAX bytes cannot take a suffix, so the temporary name must come from a
    // shortened form of it.
    const std::string longName(NAME_MAX, 'n');
    const fs::path longPath = dir_ / longName;
    const StateFileToken token(longPath.string());
    ASSERT_TRUE(token.Store(TokenState{}));
    ASSERT_TRUE(token.SetFeature(WriteByteCommand(0, 0x5A)));
    EXPECT_EQ(token.Load()->byteArea[0], 0x5A);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{longName});

    const std::string prefix = TemporaryNamePrefix(longPath.string());
    const std::string otherPrefix =
        TemporaryNamePrefix((dir_ / (longName.substr(1) + "m")).string());
    // 6 is the length of the random part that follows the prefix, as in the stale names a1B2c3 and
    // zzzzzz used below.
    EXPECT_LE(fs::path(prefix).filename().string().size() + 6, std::size_t{NAME_MAX});
    // The second name differs only in its last byte, so a prefix made by cutting the name short
    // would collide.
    EXPECT_NE(prefix, otherPrefix) << "names that share their first bytes";
    // A short name just gets ".tmp-" added.
    EXPECT_EQ(TemporaryNamePrefix((dir_ / "token.state").string()),
              (dir_ / "token.state.tmp-").string());
}

// A running token-emulator's claim: the file is an absent token for everyone else, whatever the
// claimant saves meanwhile; a second claim is refused; the end of the claim gives the token back.
TEST_F(StateFileTokenTest, AClaimedFileIsAnAbsentTokenForEveryoneElse) {
    TokenState held;
    held.version = 12;
    ASSERT_TRUE(StateFileToken(path_).Store(held));
    {
        // The claim lasts until the end of this block, where the object is destroyed.
        ClaimedFile claim;
        ASSERT_EQ(claim.Claim(path_.string()), ClaimedFile::Status::kClaimed);
        // The claimant reads the file through the claim, so the claim does not block its own
        // access.
        ASSERT_TRUE(claim.Read(kMaxStateFileBytes).has_value());
        for (int save = 0; save < 2; ++save) {
            const StateFileToken other(path_);
            EXPECT_FALSE(other.Load().has_value()) << "after save " << save;
            EXPECT_FALSE(other.SetFeature(Command({0x01})));
            EXPECT_FALSE(other.Store(TokenState{}));
            ClaimedFile second;
            EXPECT_EQ(second.Claim(path_.string()), ClaimedFile::Status::kTaken);
            held.aux = static_cast<std::uint8_t>(save + 1);
            // The claimant's own saves must keep the file claimed, so the next round still sees an
            // absent token.
            ASSERT_TRUE(claim.Replace(FormatState(held)));
        }
    }
    // After the claim ends the last Replace is visible, with aux = 2 from the second round.
    EXPECT_EQ(StateFileToken(path_).Load(), held);
    EXPECT_EQ(DirectoryEntries(), std::vector<std::string>{"token.state"});
}

TEST_F(StateFileTokenTest, AClaimRemovesOnlyThisFilesStaleTemporaries) {
    ASSERT_TRUE(StateFileToken(path_).Store(TokenState{}));
    // Names with this file's temporary prefix and a six-character tail, like those left by a
    // crashed save.
    for (const char* name : {"token.state.tmp-a1B2c3", "token.state.tmp-zzzzzz"})
        WriteFile(dir_ / name, "left by a crash");
    // Another file's temporary, a five-character tail and a different suffix must all survive the
    // sweep.
    for (const char* name : {"other.state.tmp-a1B2c3", "token.state.tmp-short", "token.state.bak"})
        WriteFile(dir_ / name, "not ours");
    ClaimedFile claim;
    ASSERT_EQ(claim.Claim(path_.string()), ClaimedFile::Status::kClaimed);
    auto entries = DirectoryEntries();
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"other.state.tmp-a1B2c3", "token.state",
                                                 "token.state.bak", "token.state.tmp-short"}));
}

TEST_F(StateFileTokenTest, AMissingFileCannotBeClaimed) {
    ClaimedFile claim;
    EXPECT_EQ(claim.Claim(path_.string()), ClaimedFile::Status::kMissing);
    EXPECT_TRUE(DirectoryEntries().empty());
}

}  // namespace
}  // namespace tokendev::soft_token
