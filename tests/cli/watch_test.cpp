// SPDX-License-Identifier: MIT
// init --watch with virtual tokens: state files that appear after the watch started are
// initialised as they appear, a file pulled and put back is initialised again, and a file named
// but never made is never touched.
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "child_process.h"
#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

// The JSON records printed so far.
std::vector<nlohmann::json> Records(const std::string& path) {
    std::vector<nlohmann::json> records;
    std::istringstream lines(ReadFile(path));
    for (std::string line; std::getline(lines, line);) {
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) {
            records.push_back(record);
        }
    }
    return records;
}

// Waits until the file holds count token records.
bool WaitForRecords(const std::string& path, std::size_t count) {
    return WaitUntil([&] { return Records(path).size() >= count; });
}

class Watch : public TokenctlTest {
  protected:
    pid_t Start(const std::string& list) {
        return SpawnTokenctl(
            {.args = {"--yes", "--json", "init", "--watch"},
             .env = {"TOKENDEV_VIRTUAL=" + list, "XDG_RUNTIME_DIR=" + dir() + "/run",
                     "XDG_CONFIG_HOME=" + dir() + "/config", "HOME=" + dir()},
             .out = {out(), Stream::Open::kNewFile},
             .err = {err(), Stream::Open::kNewFile}});
    }

    std::string out() const { return dir() + "/watch.out"; }
    std::string err() const { return dir() + "/watch.err"; }
};

TEST_F(Watch, SeesVirtualTokensAppearAndComeBack) {
    const std::string a = dir() + "/a.state";
    const std::string b = dir() + "/b.state";
    const std::string never = dir() + "/never.state";
    const pid_t pid = Start(a + ":" + b + ":" + never);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitForText(err(), "watching for tokens (state file events)")) << ReadFile(err());

    MakeToken("a");
    ASSERT_TRUE(WaitForRecords(out(), 1)) << ReadFile(err());
    MakeToken("b");
    ASSERT_TRUE(WaitForRecords(out(), 2)) << ReadFile(err());
    // Pulled and put back: a new token to the line.
    ASSERT_EQ(std::remove(a.c_str()), 0);
    MakeToken("a");
    ASSERT_TRUE(WaitForRecords(out(), 3)) << ReadFile(err());

    ::kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << ReadFile(err());

    const auto records = Records(out());
    ASSERT_EQ(records.size(), 4u) << ReadFile(out());
    const std::vector<std::string> order = {a, b, a};
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_EQ(records[i]["record"], "token");
        EXPECT_EQ(records[i]["path"], order[i]);
        EXPECT_EQ(records[i]["ok"], true) << records[i].dump();
    }
    EXPECT_EQ(records[3]["record"], "summary");
    EXPECT_EQ(records[3]["initialised"], 3);
    EXPECT_EQ(records[3]["interrupted"], "SIGINT");
    EXPECT_EQ(records[3]["notRun"], 0);
    EXPECT_EQ(Load(b).commandsByCode[0x20], 1u) << "b was initialised more than once";
    EXPECT_FALSE(std::ifstream(never).good()) << "a state file was made for a named token";
}

}  // namespace
}  // namespace tokenctl::test
