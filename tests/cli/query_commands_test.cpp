// SPDX-License-Identifier: MIT
// list, info, virtual create|show: human and JSON output on the main paths, against golden files.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::TokenState;

class QueryCommands : public TokenctlTest {
  protected:
    void SetUp() override {
        TokenctlTest::SetUp();
        TokenState second;
        second.version = 255;
        second.idFirst = 0xFFFFFFFF;
        second.idSecond = 0x00A1B2C3;
        second.aux = 0x7F;
        UseTokens({MakeToken("first"), MakeToken("second", second)});
    }
};

TEST_F(QueryCommands, ListShowsEveryTokenInOrder) {
    const auto human = Run({"list"});
    EXPECT_EQ(human.exitCode, 0) << human.err;
    ExpectGolden("list.txt", human.out);

    const auto json = Run({"list", "--json"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    ExpectGolden("list.json", json.out);
}

TEST_F(QueryCommands, ListWithoutTokensIsAnEmptyListNotAnError) {
    UseTokens({});
    const auto human = Run({"list"});
    EXPECT_EQ(human.exitCode, 0);
    EXPECT_EQ(human.out, "no token found\n");
    const auto json = nlohmann::json::parse(Run({"--json", "list"}).out);
    EXPECT_EQ(json["tokens"], nlohmann::json::array());
}

// A token that fails its first query is asked nothing more (a hung token would cost a kernel
// timeout per query); the tokens after it are still listed whole.
TEST_F(QueryCommands, ListShowsATokenThatDoesNotAnswerWithTheReasonAndAsksItNoMore) {
    struct Case {
        const char* failedQuery;
        std::uint32_t loseReplyAt;  // the query whose reply is lost
        const char* shown;          // id, version and aux as list shows them
        std::uint32_t commands;     // what the token was sent
    };
    for (const Case& c : {Case{"QueryVersion", 1, "-                  -        -  ", 1},
                          Case{"QueryDeviceId", 2, "-                  9        -  ", 2},
                          Case{"QueryAuxByte", 3, "544B0001 00000001  9        -  ", 3}}) {
        TokenState lossy;
        lossy.faults.loseReplyAt = c.loseReplyAt;
        const std::string path = MakeToken("lossy", lossy);
        UseTokens({path, MakeToken("first")});
        const auto human = Run({"list"});
        EXPECT_EQ(human.exitCode, 0) << human.err;
        EXPECT_NE(human.out.find(std::string("0      ") + c.shown + "  " + path +
                                 "\n"
                                 "       the token does not answer: StatusSendFailed (-93)"),
                  std::string::npos)
            << c.failedQuery << "\n"
            << human.out;
        EXPECT_NE(human.out.find("1      544B0001 00000001  9        0    "), std::string::npos)
            << human.out;
        EXPECT_EQ(Load(path).commandCount, c.commands) << c.failedQuery;

        MakeToken("lossy", lossy);
        const auto json = nlohmann::json::parse(Run({"list", "--json"}).out);
        const auto& entry = json["tokens"][0];
        EXPECT_EQ(entry["error"]["query"], c.failedQuery);
        EXPECT_EQ(entry["error"]["status"], "StatusSendFailed");
        EXPECT_EQ(entry["error"]["code"], -93);
        EXPECT_TRUE(entry["aux"].is_null()) << c.failedQuery;
    }
}

TEST_F(QueryCommands, InfoByIndexAndByPath) {
    const auto byIndex = Run({"info", "--index", "1"});
    EXPECT_EQ(byIndex.exitCode, 0) << byIndex.err;
    ExpectGolden("info.txt", byIndex.out);

    const auto json = Run({"--json", "info", "--index", "1"});
    EXPECT_EQ(json.exitCode, 0) << json.err;
    ExpectGolden("info.json", json.out);

    // The path names the same token; the index is then unknown.
    const auto byPath = Run({"info", "--json", "--path", dir() + "/second.state"});
    EXPECT_EQ(byPath.exitCode, 0) << byPath.err;
    const auto doc = nlohmann::json::parse(byPath.out);
    EXPECT_TRUE(doc["index"].is_null());
    EXPECT_EQ(doc["version"], 255);
    EXPECT_EQ(doc["id"]["first"], "FFFFFFFF");
}

TEST_F(QueryCommands, IdentitySelectsTheTokenWhateverItsIndex) {
    for (const char* id : {"FFFFFFFF 00A1B2C3", "ffffffff00a1b2c3"}) {
        const auto result = Run({"--json", "info", "--id", id});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const auto doc = nlohmann::json::parse(result.out);
        EXPECT_EQ(doc["index"], 1);
        EXPECT_EQ(doc["version"], 255);
    }
    // Plugged in again in the other order: the identity still finds it.
    TokenState second;
    second.idFirst = 0xFFFFFFFF;
    second.idSecond = 0x00A1B2C3;
    UseTokens({MakeToken("second", second), MakeToken("first")});
    const auto again = Run({"--json", "info", "--id", "FFFFFFFF 00A1B2C3"});
    EXPECT_EQ(nlohmann::json::parse(again.out)["index"], 0) << again.err;
}

// Whether some process waits for an flock on the file open as fd: the kernel lists each waiter
// in /proc/locks as a line "n: -> FLOCK ... major:minor:inode ...".
bool SomeoneWaitsForTheLock(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    char id[64];
    std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        if (line.find("-> FLOCK") != std::string::npos && line.find(id) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(QueryCommands, SaysOnceThatItWaitsForTheTokenAndWhoHoldsItsLock) {
    // A virtual token's lock is an flock on "<state file>.lock", which a first command makes.
    // Another program (this test) holds it until tokenctl waits for it, and 1.5 s more.
    ASSERT_EQ(Run({"info", "--index", "0"}).exitCode, 0);
    const std::string token = dir() + "/first.state";
    const int lock = ::open((token + ".lock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    ASSERT_GE(lock, 0) << token;
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    std::thread holder([lock] {
        // However slowly tokenctl starts (a loaded machine, a sanitized build), it is waiting
        // when the lock is let go; a minute at most, so that a tokenctl that never asks fails
        // the test rather than hanging it.
        for (int k = 0; k < 600 && !SomeoneWaitsForTheLock(lock); ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        ::flock(lock, LOCK_UN);
    });
    // The note's default patience, one second, whatever the tests' own setting.
    const auto result = Run({"info", "--index", "0"}, {{"TOKENCTL_WAIT_NOTICE", "1"}});
    holder.join();
    ::close(lock);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "tokenctl: waiting for the token " + token +
                              " or for another program using it (the device lock, held by "
                              "process " +
                              std::to_string(::getpid()) + ")\n");
    // Without a wait, nothing is said (given a patience no loaded machine runs out of).
    EXPECT_EQ(Run({"info", "--index", "0"}, {{"TOKENCTL_WAIT_NOTICE", "60"}}).err, "");
}

// The second token answers while the first one's lock is held: no waiting, no note.
TEST_F(QueryCommands, AnotherTokensLockDoesNotStopACommand) {
    ASSERT_EQ(Run({"info", "--index", "0"}).exitCode, 0);
    const int lock = ::open((dir() + "/first.state.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    // Under load a command may well take a second: the note is not what this test is about.
    const auto result = Run({"info", "--index", "1"}, {{"TOKENCTL_WAIT_NOTICE", "off"}});
    ::close(lock);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "");
}

TEST_F(QueryCommands, VirtualCreateWritesWhatShowReads) {
    const std::string file = dir() + "/made.state";
    const auto created =
        Run({"virtual", "create", file, "--version", "8", "--id", "01020304 A0B0C0D0", "--aux",
             "0x2a", "--report-length", "22", "--refuse-reset", "--refuse-write-at", "3"});
    ASSERT_EQ(created.exitCode, 0) << created.err;

    const TokenState state = Load(file);
    EXPECT_EQ(state.version, 8);
    EXPECT_EQ(state.idFirst, 0x01020304u);
    EXPECT_EQ(state.idSecond, 0xA0B0C0D0u);
    EXPECT_EQ(state.aux, 0x2A);
    EXPECT_EQ(state.reportLength, 22);
    EXPECT_TRUE(state.faults.refuseReset);
    EXPECT_FALSE(state.faults.refuseBlock);
    EXPECT_EQ(state.faults.refuseWriteAt, 3u);

    const auto shown = Run({"virtual", "show", file});
    EXPECT_EQ(shown.exitCode, 0) << shown.err;
    ExpectGolden("virtual_show.txt", shown.out);
    const auto json = Run({"virtual", "show", file, "--json"});
    ExpectGolden("virtual_show.json", json.out);

    // An existing file is kept unless --force.
    const auto again = Run({"virtual", "create", file});
    EXPECT_EQ(again.exitCode, 2);
    EXPECT_NE(again.err.find("exists; pass --force"), std::string::npos) << again.err;
    EXPECT_EQ(Load(file).version, 8);
    EXPECT_EQ(Run({"virtual", "create", file, "--force"}).exitCode, 0);
    EXPECT_EQ(Load(file).version, 9);
}

// Tokens made one after the other can be told apart by --id, as real ones can.
TEST_F(QueryCommands, VirtualCreateGivesEachTokenAnIdentityOfItsOwn) {
    std::vector<TokenState> made;
    for (const char* name : {"a", "b", "c"}) {
        const std::string file = dir() + "/" + name + ".new";
        ASSERT_EQ(Run({"virtual", "create", file}).exitCode, 0);
        made.push_back(Load(file));
    }
    for (std::size_t i = 0; i < made.size(); ++i) {
        EXPECT_EQ(made[i].idFirst, 0x544B0001u);
        for (std::size_t j = i + 1; j < made.size(); ++j) {
            EXPECT_NE(made[i].idSecond, made[j].idSecond) << i << " and " << j;
        }
    }
}

TEST_F(QueryCommands, VirtualShowNeverPrintsThePasswords) {
    TokenState state;
    const std::array<std::uint8_t, 8> readPassword = {0xC1, 0xC2, 0xC3, 0xC4,
                                                      0xC5, 0xC6, 0xC7, 0xC8};
    const std::array<std::uint8_t, 8> writePassword = {0xD1, 0xD2, 0xD3, 0xD4,
                                                       0xD5, 0xD6, 0xD7, 0xD8};
    std::copy(readPassword.begin(), readPassword.end(), state.byteArea.begin() + 496);
    std::copy(writePassword.begin(), writePassword.end(), state.byteArea.begin() + 504);
    const std::string file = MakeToken("secret", state);
    for (const char* format : {"--json", "--trace"}) {
        const auto shown = Run({"virtual", "show", file, format});
        EXPECT_EQ(shown.exitCode, 0);
        for (const char* needle :
             {"C1C2", "c1c2", "C1 C2", "c1 c2", "D1D2", "d1d2", "D1 D2", "d1 d2", "5B3E", "5b3e"}) {
            EXPECT_EQ(shown.out.find(needle), std::string::npos) << needle;
        }
    }
}

TEST_F(QueryCommands, VirtualShowRefusesACorruptFile) {
    const std::string file =
        WriteFile("corrupt.state", "tokendev-virtual-token 1\nversion x\n", 0600);
    const auto shown = Run({"virtual", "show", file});
    EXPECT_EQ(shown.exitCode, 2);
    EXPECT_NE(shown.err.find("is not a valid virtual token state file"), std::string::npos);
}

}  // namespace
}  // namespace tokenctl::test
