// SPDX-License-Identifier: MIT
// `tokenctl init --all` against real kernel tokens: the tokens side by side, each reported once
// as it is done, a failing token stopping none of the others, and Ctrl+C while tokens are in
// flight. Through uhid a signal that the thread in a transfer catches fails that transfer, so
// only here does a transfer that a signal cuts show (the virtual bus never fails one).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"
#include "node_descriptors.h"

namespace tokendev::guest {
namespace {

#if defined(TOKENCTL_PATH) && defined(TOKENDEV_SIGNAL_AT_PATH)

using namespace std::chrono_literals;

const soft_token::Password kFactory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
const soft_token::Password kBefore = {1, 2, 3, 4, 5, 6, 7, 8};
// A guard against a hang, not a speed requirement.
constexpr auto kRunLimit = 120s;

// The value of a key in one compact JSON line: a string's text, or a number, true, false or null
// as written; "" when the key is missing.
std::string Field(const std::string& line, const std::string& key) {
    const std::string quoted = "\"" + key + "\":";
    const auto at = line.find(quoted);
    if (at == std::string::npos)
        return "";
    const auto from = at + quoted.size();
    if (line[from] == '"')
        return line.substr(from + 1, line.find('"', from + 1) - from - 1);
    return line.substr(from, line.find_first_of(",}", from) - from);
}

enum class Fault { kNone, kRefusedReset, kStalledReplies };

struct InitAllCase {
    const char* name;
    int tokens;
    int jobs;            // 0: the default
    int failing;         // the index of the token with the fault, -1 for none
    Fault fault;         // what that token does wrong
    int signalInFlight;  // SIGINT 2 ms into this transfer of the initialisations, 0 for none
    int started;         // the tokens started: the first ones in listing order
};

void PrintTo(const InitAllCase& c, std::ostream* os) {
    *os << c.name;
}

class TokenctlInitAll : public EmulatorTest, public ::testing::WithParamInterface<InitAllCase> {
  protected:
    struct Run {
        int exitCode = -1;
        std::vector<std::string> lines;
        std::string out;
        std::string err;
    };

    // tokenctl --yes --json init --all, with SIGINT sent from outside the job threads 2 ms into
    // transfer signalAt (counted over the whole run; 0: none).
    Run InitAll(int jobs, int signalAt) {
        std::vector<std::string> args = {TOKENCTL_PATH, "--yes", "--json", "init", "--all"};
        if (jobs > 0) {
            args.push_back("--jobs");
            args.push_back(std::to_string(jobs));
        }
        const std::string base = ::testing::TempDir() + "init-all-" + std::to_string(::getpid());
        const OutputFiles files{base + ".out", base + ".err"};
        if (signalAt > 0) {
            ::setenv("LD_PRELOAD", TOKENDEV_SIGNAL_AT_PATH, 1);
            ::setenv(
                "TOKENDEV_TEST_SIGNAL_AT",
                (std::to_string(signalAt) + ":" + std::to_string(SIGINT) + ":transfers").c_str(),
                1);
        }
        const pid_t pid = SpawnProgram(args, files);
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("TOKENDEV_TEST_SIGNAL_AT");
        Run run;
        if (pid <= 0) {
            ADD_FAILURE() << "cannot start " << TOKENCTL_PATH;
            return run;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "tokenctl init --all did not end";
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFileText(files.out);
        run.err = ReadFileText(files.err);
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            run.lines.push_back(line);
        std::remove(files.out.c_str());
        std::remove(files.err.c_str());
        return run;
    }
};

TEST_P(TokenctlInitAll, EveryTokenOnceAsItIsDoneWithTheSummary) {
    const InitAllCase& c = GetParam();
    // Eight USB devices take about 2 s each to attach; uhid shows the parallel run as well.
    if (c.tokens > 2 && GuestTransport() != Transport::kUhid)
        GTEST_SKIP() << "eight tokens run through uhid only";

    std::vector<const Emulator*> tokens;
    std::vector<std::string> nodes;
    for (int i = 0; i < c.tokens; ++i) {
        soft_token::TokenState state;
        std::copy(kBefore.begin(), kBefore.end(),
                  state.byteArea.begin() + soft_token::kWritePasswordField);
        std::vector<std::string> options;
        if (i == c.failing && c.fault == Fault::kRefusedReset)
            state.faults.refuseReset = true;
        if (i == c.failing && c.fault == Fault::kStalledReplies)
            options.push_back("--stall");
        const Emulator* token = StartEmulator(state, 0, options);
        ASSERT_NE(token, nullptr);
        tokens.push_back(token);
        nodes.push_back(token->node());
    }
    // The listing asks each token its version and identity (two transfers each) before any is
    // initialised; a stalled token answers none, and is asked nothing after the first.
    const int listing = 4 * c.tokens - (c.fault == Fault::kStalledReplies ? 2 : 0);
    const Run run = InitAll(c.jobs, c.signalInFlight > 0 ? listing + c.signalInFlight : 0);

    // No case stops a batch that has a failing token: that token is started.
    const bool failed = c.failing >= 0;
    const int failedExit = c.fault == Fault::kRefusedReset ? 4 : 5;
    EXPECT_EQ(run.exitCode, c.signalInFlight > 0 ? 130 : failed ? failedExit : 0) << run.err;

    ASSERT_EQ(run.lines.size(), static_cast<std::size_t>(c.started) + 1) << run.out << run.err;
    // The tokens started are the first ones of the listing; the others are not touched.
    std::set<std::string> reported;
    std::set<std::string> indices;
    for (std::size_t i = 0; i + 1 < run.lines.size(); ++i) {
        const std::string& line = run.lines[i];
        SCOPED_TRACE(line);
        EXPECT_EQ(Field(line, "record"), "token");
        const std::string path = Field(line, "path");
        EXPECT_TRUE(reported.insert(path).second) << path << " reported twice";
        EXPECT_TRUE(indices.insert(Field(line, "index")).second);
        const auto at = std::find(nodes.begin(), nodes.end(), path) - nodes.begin();
        ASSERT_LT(at, c.tokens) << path << " is none of the test's tokens";
        if (at != c.failing) {
            EXPECT_EQ(Field(line, "ok"), "true");
            EXPECT_EQ(Field(line, "step"), "done");
        } else if (c.fault == Fault::kRefusedReset) {
            EXPECT_EQ(Field(line, "ok"), "false");
            EXPECT_EQ(Field(line, "step"), "ResetDevice");
            EXPECT_EQ(Field(line, "status"), "StatusWriteRefused");
        } else {
            EXPECT_EQ(Field(line, "ok"), "false");
            EXPECT_EQ(Field(line, "step"), "QueryVersion");
            EXPECT_EQ(Field(line, "status"), "StatusSendFailed");
        }
    }
    std::set<std::string> firstIndices;
    for (int i = 0; i < c.started; ++i)
        firstIndices.insert(std::to_string(i));
    EXPECT_EQ(indices, firstIndices) << run.out;
    const std::string& summary = run.lines.back();
    EXPECT_EQ(Field(summary, "record"), "summary") << summary;
    EXPECT_EQ(Field(summary, "tokens"), std::to_string(c.tokens)) << summary;
    EXPECT_EQ(Field(summary, "initialised"), std::to_string(c.started - (failed ? 1 : 0)))
        << summary;
    EXPECT_EQ(Field(summary, "failed"), failed ? "1" : "0") << summary;
    EXPECT_EQ(Field(summary, "notRun"), std::to_string(c.tokens - c.started)) << summary;
    EXPECT_EQ(Field(summary, "interrupted"), c.signalInFlight > 0 ? "SIGINT" : "null") << summary;

    for (int i = 0; i < c.tokens; ++i) {
        SCOPED_TRACE(nodes[i]);
        const soft_token::TokenState state = tokens[i]->State();
        if (reported.count(nodes[i]) > 0 && i != c.failing) {
            // Finished whole, whatever signal came while it was in flight.
            EXPECT_EQ(state.WritePassword(), kFactory);
            EXPECT_EQ(state.ReadPassword(), kFactory);
            EXPECT_EQ(state.commandsByCode[0x20], 1u);
        } else {
            // Not started, refused its reset, or never answered: the passwords are as they were.
            EXPECT_EQ(state.WritePassword(), kBefore);
            EXPECT_EQ(state.commandsByCode[0x11], 0u) << "a password byte was written";
        }
        // Every descriptor tokenctl had of the node (kept and the library's) went with it, and
        // none went to another process.
        EXPECT_TRUE(testing::ProcessesHolding(nodes[i]).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Guest, TokenctlInitAll,
    ::testing::Values(
        InitAllCase{"one", 1, 0, -1, Fault::kNone, 0, 1},
        InitAllCase{"two_second_refuses_its_reset", 2, 0, 1, Fault::kRefusedReset, 0, 2},
        InitAllCase{"two_ctrl_c_both_in_flight", 2, 0, -1, Fault::kNone, 9, 2},
        InitAllCase{"eight", 8, 0, -1, Fault::kNone, 0, 8},
        InitAllCase{"eight_fourth_refuses_its_reset", 8, 0, 3, Fault::kRefusedReset, 0, 8},
        InitAllCase{"eight_first_stalls_every_reply", 8, 0, 0, Fault::kStalledReplies, 0, 8},
        InitAllCase{"eight_ctrl_c_three_in_flight", 8, 3, -1, Fault::kNone, 7, 3}),
    [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace tokendev::guest
