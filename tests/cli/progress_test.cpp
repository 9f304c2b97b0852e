// SPDX-License-Identifier: MIT
// Progress on a terminal: tokenctl is run with standard error (and mostly standard output) on a
// pseudo-terminal, as a person runs it, and what the terminal shows is recorded. Long runs show a
// live count and clear it at the end, also when standard output goes to a file; --json shows
// none unless --progress asks for it.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "child_process.h"
#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

// What ShowProgressLine writes to clear its line: a carriage return, blanks, a carriage return.
const std::string kCleared = "\r" + std::string(59, ' ') + "\r";

struct TerminalRun {
    int exitCode = -1;
    std::string shown;  // everything the terminal received
    std::string out;    // standard output when it went to a file
};

// Runs tokenctl with standard error (and standard output unless outFile is given) on a new
// pseudo-terminal; standard input is /dev/null.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::vector<std::string>& env,
                          const std::string* outFile) {
    TerminalRun run;
    const Terminal terminal;
    if (!terminal.ok()) {
        return run;
    }
    const int master = terminal.master();
    const Stream shown{terminal.slave(), Stream::Open::kTerminal};
    const pid_t pid =
        SpawnTokenctl({.args = args,
                       .env = env,
                       .out = outFile != nullptr ? Stream{*outFile, Stream::Open::kNewFile} : shown,
                       .err = shown});
    if (pid < 0) {
        return run;
    }
    // Read until the child is gone and the terminal has nothing more: the master must be drained
    // while the child writes, or a full terminal buffer would stop it.
    char buffer[4096];
    bool exited = false;
    int status = 0;
    for (int idle = 0; idle < 12000;) {
        pollfd ready{master, POLLIN, 0};
        if (::poll(&ready, 1, 10) > 0 && (ready.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.shown.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (!exited && ::waitpid(pid, &status, WNOHANG) == pid) {
            exited = true;
            continue;  // one more look for what it wrote last
        }
        if (exited) {
            break;
        }
        ++idle;  // two quiet minutes: a guard against a hang, not a speed requirement
    }
    if (!exited) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (outFile != nullptr) {
        std::ifstream in(*outFile);
        std::ostringstream text;
        text << in.rdbuf();
        run.out = text.str();
    }
    return run;
}

struct ProgressCase {
    const char* name;
    std::vector<std::string> args;  // "@DIR@" stands for the test's folder
    const char* shows;              // a progress text the terminal must show; null: none at all
    bool stdoutToFile = false;
    std::vector<std::string> env = {};  // beyond the password
    int tokens = 1;
};

void PrintTo(const ProgressCase& c, std::ostream* os) {
    *os << c.name;
}

const ProgressCase kProgressCases[] = {
    // Byte runs are kept short: each byte is a whole command, slow under the sanitizers.
    {"ByteRead", {"read", "400", "96"}, "of 96 bytes"},
    {"BlockReadOfTheUserArea", {"read", "0", "496", "--block"}, "of 496 bytes"},
    {"RangeRead", {"read", "0", "495", "--range"}, "of 495 bytes"},
    {"ByteWriteFromAFile", {"write", "-y", "400", "--in", "@DIR@/short"}, "of 64 bytes"},
    {"BlockWrite", {"write", "-y", "0", "--in", "@DIR@/data", "--block"}, "of 496 bytes"},
    {"Check", {"check"}, "check: memory (3 of 4)"},
    {"Initialisation", {"init", "-y"}, "init: SetWritePassword (3 of 4)"},
    {"PasswordChange",
     {"passwd", "write", "-y"},
     "of 8 bytes",
     false,
     {"TOKENCTL_NEW_PASSWORD=11223344 55667788"}},
    {"ListOfTwo", {"list"}, "list: token 1 (2 of 2)", false, {}, 2},
    // `tokenctl read 0 496 > dump.bin`: the person still sees the run go on.
    {"ReadIntoAFile", {"read", "0", "496", "--block"}, "of 496 bytes", true},
    // Not in JSON, where a script reads the result, unless asked for.
    {"JsonShowsNone", {"--json", "read", "0", "496", "--block"}, nullptr},
    {"JsonWithProgress",
     {"--json", "--progress", "read", "0", "496", "--block"},
     "of 496 bytes",
     true},
};

class Progress : public TokenctlTest, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, ShowsALiveCountOnlyOnATerminal) {
    const ProgressCase& c = GetParam();
    std::string tokens = MakeToken("token");
    for (int i = 1; i < c.tokens; ++i) {
        tokens += ":" + MakeToken("token" + std::to_string(i));
    }
    {
        std::ofstream data(dir() + "/data", std::ios::binary);
        data << std::string(496, 'x');
        std::ofstream shortData(dir() + "/short", std::ios::binary);
        shortData << std::string(64, 'y');
    }
    std::vector<std::string> args;
    for (std::string arg : c.args) {
        if (const auto at = arg.find("@DIR@"); at != std::string::npos) {
            arg.replace(at, 5, dir());
        }
        args.push_back(arg);
    }
    std::vector<std::string> env = {"TOKENDEV_VIRTUAL=" + tokens,
                                    "XDG_CONFIG_HOME=" + dir() + "/config", "HOME=" + dir(),
                                    std::string("TOKENCTL_PASSWORD=") + kResetPassword};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const std::string outFile = dir() + "/out";
    const TerminalRun run = RunOnTerminal(args, env, c.stdoutToFile ? &outFile : nullptr);
    if (run.exitCode == -1 && run.shown.empty()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    ASSERT_EQ(run.exitCode, 0) << run.shown;
    // The file holds the result alone.
    EXPECT_EQ(run.out.find("tokenctl: "), std::string::npos) << run.out;
    if (c.shows == nullptr) {
        EXPECT_EQ(run.shown.find("\rtokenctl: "), std::string::npos) << run.shown;
        return;
    }
    const auto at = run.shown.rfind(c.shows);
    ASSERT_NE(at, std::string::npos) << run.shown;
    // Drawn in place at the start of the line, and cleared before the program ends.
    const auto line = run.shown.rfind("\rtokenctl: ", at);
    EXPECT_NE(line, std::string::npos) << run.shown;
    const auto cleared = run.shown.find(kCleared, at);
    ASSERT_NE(cleared, std::string::npos) << "the progress line is never cleared:\n" << run.shown;
    EXPECT_GT(run.shown.find('\n', line), cleared)
        << "output came before the progress line was cleared:\n"
        << run.shown;
}

INSTANTIATE_TEST_SUITE_P(OnATerminal, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokenctl::test
