// SPDX-License-Identifier: MIT
// Secrets: no command takes a password argument; passwords come from a file, the environment or a
// prompt without echo; the trace shows every report with the password bytes masked.
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "tokenctl_fixture.h"

namespace tokenctl::test {
namespace {

using tokendev::soft_token::Password;
using tokendev::soft_token::TokenState;

using Secrets = OneTokenTest;

TEST_F(Secrets, NoCommandAcceptsAPasswordArgument) {
    const std::vector<std::vector<std::string>> commands = {
        {"list"},
        {"info"},
        {"read", "0", "4"},
        {"write", "-y", "0", "aa"},
        {"passwd", "write", "-y"},
        {"passwd", "read", "-y"},
        {"reset", "-y"},
        {"init", "-y"},
        {"init", "--all", "-y"},
        {"check"},
    };
    const std::vector<std::vector<std::string>> forms = {
        {"--password", kResetPassword},
        {"--password=5B3E9C21"},
        {"-p", "5B3E9C21"},
        {"--new-password", "11111111 11111111"},
        {"--old-password=5B3E9C21"},
        {"--passwd", "5B3E9C21"},
        {"--write-password", "5B3E9C21"},
        {"--read-password", "5B3E9C21"},
        {"--pass", "5B3E9C21"},
        {"--pw=5B3E9C21"},
    };
    const Env env = {{"TOKENCTL_PASSWORD", kResetPassword},
                     {"TOKENCTL_NEW_PASSWORD", "11111111 11111111"}};
    for (const auto& command : commands) {
        for (const auto& form : forms) {
            auto args = command;
            args.insert(args.end(), form.begin(), form.end());
            SCOPED_TRACE(args[0] + " " + form[0]);
            const auto result = Run(args, env);
            EXPECT_EQ(result.exitCode, 2);
            EXPECT_NE(result.err.find("passwords are never taken on the command line"),
                      std::string::npos)
                << result.err;
            EXPECT_EQ(result.err.find("5B3E9C21"), std::string::npos) << "the value was echoed";
        }
    }
    // Nor as an extra positional argument.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"passwd", "write", "-y", "5B3E9C21", "5B3E9C21"},
                                               {"reset", "-y", "5B3E9C21"},
                                               {"init", "-y", "5B3E9C21"},
                                               {"check", "5B3E9C21"}}) {
        const auto result = Run(args, env);
        EXPECT_EQ(result.exitCode, 2) << args[0];
        EXPECT_NE(result.err.find("(not shown)"), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find("5B3E9C21"), std::string::npos) << "the value was echoed";
    }
    EXPECT_EQ(Load(token_).commandCount, 0u);
}

TEST_F(Secrets, PasswordFromFileTakesPrecedenceOverTheEnvironment) {
    const std::string file = WriteFile("pw", std::string(kResetPassword) + "\n", 0600);
    const Env wrongEnv = {{"TOKENCTL_PASSWORD", "01234567 89ABCDEF"}};
    EXPECT_EQ(Run({"read", "0", "1", "--password-file", file}, wrongEnv).exitCode, 0);
    EXPECT_EQ(Run({"read", "0", "1"}, wrongEnv).exitCode, 4);
    // 16 digits in a row and lower case are the same password.
    EXPECT_EQ(Run({"read", "0", "1"}, {{"TOKENCTL_PASSWORD", "5b3e9c215b3e9c21"}}).exitCode, 0);
}

TEST_F(Secrets, NewPasswordFromItsOwnFile) {
    const std::string current = WriteFile("current", kResetPassword, 0600);
    const std::string next = WriteFile("next", "A1B2C3D4 E5F60718\n", 0400);
    const auto result =
        Run({"passwd", "write", "--yes", "--password-file", current, "--new-password-file", next});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(Load(token_).WritePassword(),
              (Password{0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}));
}

// A password file and the settings file follow one rule (private_file.h): a mode that grants
// group or others anything, execute included, is refused by both, and the settings file's
// refusal comes before any command.
TEST_F(Secrets, PasswordAndSettingsFilesRefuseTheSameModes) {
    std::filesystem::create_directories(dir() + "/config/tokendev");
    for (const int mode : {0610, 0601, 0640}) {
        SCOPED_TRACE(mode);
        const std::string file = WriteFile("pw", std::string(kResetPassword) + "\n", mode);
        const auto refused = Run({"read", "0", "1", "--password-file", file});
        EXPECT_EQ(refused.exitCode, 2) << refused.err;
        EXPECT_NE(refused.err.find("is accessible by group or others; run: chmod 600 '" + file),
                  std::string::npos)
            << refused.err;

        const std::string settings =
            WriteFile("config/tokendev/settings", "ResetWritePassword = 5B3E9C21 5B3E9C21\n", mode);
        const auto unsafe = Run({"--yes", "init"});
        EXPECT_NE(unsafe.exitCode, 0) << unsafe.err;
        EXPECT_NE(unsafe.err.find("other users have access to the settings file"),
                  std::string::npos)
            << unsafe.err;
        EXPECT_EQ(Load(token_).commandCount, 0u);
    }
    // The owner's own modes pass.
    const std::string file = WriteFile("pw", std::string(kResetPassword) + "\n", 0700);
    EXPECT_EQ(Run({"read", "0", "1", "--password-file", file}).exitCode, 0);
}

// The hex bytes of a trace line, "**" for masked ones.
std::vector<std::string> TraceBytes(const std::string& line) {
    std::vector<std::string> bytes;
    std::istringstream in(line.substr(line.find(':', 7) + 1));
    std::string byte;
    while (in >> byte) {
        bytes.push_back(byte);
    }
    return bytes;
}

TEST_F(Secrets, TraceShowsEveryReportWithPasswordBytesMasked) {
    const Env env = {{"TOKENCTL_PASSWORD", kResetPassword},
                     {"TOKENCTL_NEW_PASSWORD", "A1B2C3D4 E5F60718"}};
    const auto result = Run({"passwd", "write", "--yes", "--trace"}, env);
    ASSERT_EQ(result.exitCode, 0) << result.err;

    std::istringstream lines(result.err);
    std::string line;
    int sent = 0;
    int received = 0;
    const std::regex shape("trace: (send|recv) 65:( ([0-9a-f]{2}|\\*\\*)){65}");
    while (std::getline(lines, line)) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
        const auto bytes = TraceBytes(line);
        if (line.starts_with("trace: send")) {
            ++sent;
            EXPECT_EQ(bytes[0], "02");
            EXPECT_EQ(bytes[1], "11");
            EXPECT_EQ(bytes[2], "60");
            EXPECT_EQ(bytes[3], std::string("f") + "89abcdef"[sent - 1]);  // 504 + k
            for (int i = 4; i <= 12; ++i) {  // the value (a new password byte) and the password
                EXPECT_EQ(bytes[i], "**") << line;
            }
        } else {
            ++received;
            EXPECT_EQ(bytes[1], "01");  // the write's success byte stays visible
        }
    }
    EXPECT_EQ(sent, 8);
    EXPECT_EQ(received, 8);
    for (const char* secret : {"5b 3e", "a1 b2", "c3 d4", "e5 f6", "5B3E", "A1B2", "a1b2"}) {
        EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
    }
}

TEST_F(Secrets, TraceOfAReadShowsTheFrameAndTheReply) {
    ASSERT_EQ(RunWithPassword({"write", "-y", "0x123", "ca"}).exitCode, 0);
    const auto result = RunWithPassword({"read", "0x123", "1", "--trace"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::istringstream lines(result.err);
    std::string send;
    std::string recv;
    std::getline(lines, send);
    std::getline(lines, recv);
    // Read one byte, upper half, address byte 0x23, zero, 8 masked password bytes, zeros.
    EXPECT_TRUE(send.starts_with("trace: send 65: 02 10 a0 23 00 ** ** ** ** ** ** ** ** 00 00"))
        << send;
    EXPECT_TRUE(recv.starts_with("trace: recv 65: 53 ca 00")) << recv;
}

// Starts tokenctl with the terminal as its standard input; the test's environment otherwise.
pid_t SpawnOnTerminal(const Terminal& terminal, const std::string& token, const std::string& dir,
                      const std::vector<std::string>& args, const std::string& outPath,
                      const std::string& errPath, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> env = {"TOKENDEV_VIRTUAL=" + token,
                                    "XDG_CONFIG_HOME=" + dir + "/config", "HOME=" + dir};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    const pid_t pid = SpawnTokenctl({.args = args,
                                     .env = env,
                                     .in = {terminal.slave(), Stream::Open::kTerminal},
                                     .out = {outPath, Stream::Open::kNewFile},
                                     .err = {errPath, Stream::Open::kNewFile},
                                     .ownProcessGroup = true});
    EXPECT_GT(pid, 0);
    return pid;
}

bool EchoIsOn(const Terminal& terminal) {
    const int slave = ::open(terminal.slave().c_str(), O_RDWR | O_NOCTTY);
    termios modes{};
    const bool on = slave >= 0 && ::tcgetattr(slave, &modes) == 0 && (modes.c_lflag & ECHO) != 0;
    if (slave >= 0) {
        ::close(slave);
    }
    return on;
}

TEST_F(Secrets, PromptReadsThePasswordWithoutEchoAndConfirms) {
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    const std::string errPath = dir() + "/prompt.err";
    const std::string outPath = dir() + "/prompt.out";
    const pid_t pid = SpawnOnTerminal(terminal, token_, dir(), {"write", "0x10", "c0", "ff", "ee"},
                                      outPath, errPath);
    ASSERT_GT(pid, 0);

    const bool prompted = WaitForText(errPath, "Enter the write password");
    if (prompted) {
        terminal.Type(std::string(kResetPassword) + "\n");
    }
    const bool asked = prompted && WaitForText(errPath, "[y/N]");
    if (asked) {
        terminal.Type("y\n");
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(prompted) << ReadFile(errPath);
    ASSERT_TRUE(asked) << ReadFile(errPath);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFile(errPath);

    const std::string shown = terminal.Shown();
    EXPECT_EQ(shown.find("5B3E"), std::string::npos) << "the password was echoed: " << shown;
    EXPECT_NE(shown.find('y'), std::string::npos) << "the confirmation is echoed as usual";
    EXPECT_EQ(Load(token_).byteArea[0x10], 0xC0);

    EXPECT_TRUE(EchoIsOn(terminal)) << "echo is back on afterwards";
}

TEST_F(Secrets, PasswordVariablesLeaveTheEnvironmentOnceRead) {
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    const std::string errPath = dir() + "/confirm.err";
    const pid_t pid = SpawnOnTerminal(terminal, token_, dir(), {"passwd", "write"},
                                      dir() + "/confirm.out", errPath,
                                      {"TOKENCTL_PASSWORD=" + std::string(kResetPassword),
                                       "TOKENCTL_NEW_PASSWORD=A1B2C3D4 E5F60718"});
    ASSERT_GT(pid, 0);
    // Both are read before the confirmation is asked.
    const bool asked = WaitForText(errPath, "[y/N]");
    const std::string environment = ReadFile("/proc/" + std::to_string(pid) + "/environ");
    terminal.Type("n\n");
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(asked) << ReadFile(errPath);
    if (environment.empty() && ::geteuid() != 0) {
        GTEST_SKIP() << "tokenctl's environment is hidden from this user (as it should be); only "
                        "root can look";
    }
    EXPECT_NE(environment.find("TOKENDEV_VIRTUAL="), std::string::npos) << "environ not readable";
    EXPECT_EQ(environment.find("5B3E9C21"), std::string::npos);
    EXPECT_EQ(environment.find("A1B2C3D4"), std::string::npos);
}

struct EndingSignal {
    const char* name;
    int signal;
};

void PrintTo(const EndingSignal& c, std::ostream* os) {
    *os << c.name;
}

class SignalAtThePrompt : public OneTokenTest,
                          public ::testing::WithParamInterface<EndingSignal> {};

// Every signal whose default action ends the program, sent while the prompt has echo off: the
// program ends by that signal at once, with the terminal's echo back and no core. SIGINT, SIGTERM
// and SIGHUP are tokenctl's own; the rest only the prompt catches.
TEST_P(SignalAtThePrompt, EndsTheProgramAtOnceWithEchoBack) {
    const int signal = GetParam().signal;
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    const std::string errPath = dir() + "/prompt.err";
    const pid_t pid = SpawnOnTerminal(terminal, token_, dir(), {"passwd", "write"},
                                      dir() + "/prompt.out", errPath);
    ASSERT_GT(pid, 0);
    const bool prompted = WaitForText(errPath, "Enter the current write password");
    const bool quiet = prompted && !EchoIsOn(terminal);
    ::kill(pid, signal);  // what Ctrl+C does; no Enter follows
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(prompted) << ReadFile(errPath);
    EXPECT_TRUE(quiet) << "echo is off while the prompt shows";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << status;
    EXPECT_FALSE(WIFSIGNALED(status) && WCOREDUMP(status)) << "a core was made";
    EXPECT_TRUE(EchoIsOn(terminal));
    EXPECT_EQ(Load(token_).commandCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    EveryEndingSignal, SignalAtThePrompt,
    ::testing::Values(
        // Ctrl+C, kill, a closed terminal: tokenctl's own.
        EndingSignal{"SIGINT", SIGINT}, EndingSignal{"SIGTERM", SIGTERM},
        EndingSignal{"SIGHUP", SIGHUP},
        // Ctrl+\, a reader gone, timers, the user signals, limits.
        EndingSignal{"SIGQUIT", SIGQUIT}, EndingSignal{"SIGPIPE", SIGPIPE},
        EndingSignal{"SIGALRM", SIGALRM}, EndingSignal{"SIGVTALRM", SIGVTALRM},
        EndingSignal{"SIGPROF", SIGPROF}, EndingSignal{"SIGUSR1", SIGUSR1},
        EndingSignal{"SIGUSR2", SIGUSR2}, EndingSignal{"SIGXCPU", SIGXCPU},
        EndingSignal{"SIGXFSZ", SIGXFSZ}, EndingSignal{"SIGIO", SIGIO},
        // Those of a fault, an abort or a debugger, sent from outside as kill sends them.
        EndingSignal{"SIGABRT", SIGABRT}, EndingSignal{"SIGSEGV", SIGSEGV},
        EndingSignal{"SIGBUS", SIGBUS}, EndingSignal{"SIGFPE", SIGFPE},
        EndingSignal{"SIGILL", SIGILL}, EndingSignal{"SIGTRAP", SIGTRAP},
        EndingSignal{"SIGSYS", SIGSYS},
        // Linux's own, and the real-time signals at both ends and between.
        EndingSignal{"SIGPWR", SIGPWR}, EndingSignal{"SIGSTKFLT", SIGSTKFLT},
        EndingSignal{"SIGRTMIN", SIGRTMIN}, EndingSignal{"SIGRTMIN_5", SIGRTMIN + 5},
        EndingSignal{"SIGRTMAX", SIGRTMAX}),
    [](const auto& info) { return std::string(info.param.name); });

// A signal ignored when tokenctl started (nohup, a shell's background job) is ignored at the
// prompt too: the prompt goes on and the command completes.
TEST_F(Secrets, ASignalIgnoredAtStartIsIgnoredAtThePrompt) {
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    for (const int signal : {SIGHUP, SIGQUIT, SIGPIPE}) {
        SCOPED_TRACE(signal);
        // Ignored here, so ignored in the child from its start.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction before {};
        ASSERT_EQ(::sigaction(signal, &ignore, &before), 0);
        const std::string errPath = dir() + "/ignored.err";
        const pid_t pid =
            SpawnOnTerminal(terminal, token_, dir(), {"write", "0x10", "c0", "ff", "ee"},
                            dir() + "/ignored.out", errPath);
        ::sigaction(signal, &before, nullptr);
        ASSERT_GT(pid, 0);
        const bool prompted = WaitForText(errPath, "Enter the write password");
        ::kill(pid, signal);
        if (prompted) {
            terminal.Type(std::string(kResetPassword) + "\n");
        }
        const bool asked = prompted && WaitForText(errPath, "[y/N]");
        if (asked) {
            terminal.Type("y\n");
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(prompted) << ReadFile(errPath);
        EXPECT_TRUE(asked) << ReadFile(errPath);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_TRUE(EchoIsOn(terminal));
        terminal.Shown();
    }
}

// Echo off again, waiting a little: the program turns it off when it goes on.
bool EchoTurnsOff(const Terminal& terminal) {
    for (int i = 0; i < 300; ++i) {
        if (!EchoIsOn(terminal)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Ctrl+Z (and a background read or write) at the prompt: echo is on while the program is
// stopped, off again once it goes on, and on after it ends.
TEST_F(Secrets, AStopAtThePromptGivesEchoBackUntilTheProgramGoesOn) {
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU}) {
        SCOPED_TRACE(signal);
        const std::string errPath = dir() + "/stop.err";
        const pid_t pid = SpawnOnTerminal(terminal, token_, dir(), {"passwd", "write"},
                                          dir() + "/stop.out", errPath);
        ASSERT_GT(pid, 0);
        const bool prompted = WaitForText(errPath, "Enter the current write password");
        ::kill(pid, signal);
        int status = 0;
        ::waitpid(pid, &status, WUNTRACED);
        const bool stopped = WIFSTOPPED(status) && WSTOPSIG(status) == signal;
        const bool echoWhileStopped = EchoIsOn(terminal);
        ::kill(pid, SIGCONT);
        const bool quietAgain = EchoTurnsOff(terminal);
        ::kill(pid, SIGINT);
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(prompted) << ReadFile(errPath);
        EXPECT_TRUE(stopped) << status;
        EXPECT_TRUE(echoWhileStopped);
        EXPECT_TRUE(quietAgain) << "echo stayed on at the prompt after SIGCONT";
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_TRUE(EchoIsOn(terminal));
        terminal.Shown();
    }
}

// The environment for a tokenctl started by the tests below, sanitizers' settings included; the
// address sanitizer's own "no core" default is turned off so that only the program's counts.
std::vector<std::string> PromptEnvironment(const std::string& token, const std::string& dir) {
    std::vector<std::string> env = {"TOKENDEV_VIRTUAL=" + token,
                                    "XDG_CONFIG_HOME=" + dir + "/config", "HOME=" + dir};
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") +
                  ":disable_coredump=0");
    for (const char* name : {"UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) {
            env.push_back(std::string(name) + "=" + value);
        }
    }
    return env;
}

// Starts program in folder cwd with no limit on core size, the terminal as standard input and
// errPath as standard error.
pid_t SpawnForCore(const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& cwd,
                   const Terminal& terminal, const std::string& errPath) {
    std::vector<std::string> argText = {program};
    argText.insert(argText.end(), args.begin(), args.end());
    std::vector<std::string> envText = env;
    const auto argv = CStrings(argText);
    const auto envp = CStrings(envText);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int in = ::open(terminal.slave().c_str(), O_RDWR);
        const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        rlimit unlimited{};
        ::getrlimit(RLIMIT_CORE, &unlimited);
        unlimited.rlim_cur = unlimited.rlim_max;
        if (in < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(err, 2) < 0 ||
            ::chdir(cwd.c_str()) != 0 || ::setrlimit(RLIMIT_CORE, &unlimited) != 0) {
            ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    return pid;
}

// Ctrl+\ at the prompt, with no limit on core size: the program ends by SIGQUIT and no core
// (with the password just typed in it) is made. A program that does not prevent it makes one on
// this machine, or the test cannot tell and is skipped.
TEST_F(Secrets, NoCoreIsMadeAtThePrompt) {
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    const std::string cores = dir() + "/cores";
    ASSERT_EQ(::mkdir(cores.c_str(), 0700), 0);
    const std::string errPath = dir() + "/core.err";
    const auto env = PromptEnvironment(token_, dir());

    int status = 0;
    const pid_t plain = SpawnForCore("/bin/sleep", {"30"}, env, cores, terminal, errPath);
    ASSERT_GT(plain, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(plain, SIGQUIT);
    ::waitpid(plain, &status, 0);
    if (!WIFSIGNALED(status) || !WCOREDUMP(status)) {
        GTEST_SKIP() << "this machine makes no core for a plain program";
    }

    const pid_t pid =
        SpawnForCore(TOKENCTL_PATH, {"passwd", "write"}, env, cores, terminal, errPath);
    ASSERT_GT(pid, 0);
    const bool prompted = WaitForText(errPath, "Enter the current write password");
    if (prompted) {
        terminal.Type("5B3E9C21 5B3E9C21\n");
    }
    const bool second = prompted && WaitForText(errPath, "new write password");
    ::kill(pid, SIGQUIT);
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(second) << ReadFile(errPath);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGQUIT) << status;
    EXPECT_FALSE(WCOREDUMP(status)) << "a core was made";
    terminal.Shown();
}

// Gives up, for this process and what it starts, the one capability that lets root read any
// process's memory, so that root stands as any user does towards its own processes.
bool DropPtraceCapability() {
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0) != 0) {
        return false;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, 2> data{};
    if (::syscall(SYS_capget, &header, data.data()) != 0) {
        return false;
    }
    const unsigned bit = 1u << (CAP_SYS_PTRACE % 32);
    auto& word = data[CAP_SYS_PTRACE / 32];
    word.effective &= ~bit;
    word.permitted &= ~bit;
    word.inheritable &= ~bit;
    return ::syscall(SYS_capset, &header, data.data()) == 0;
}

// Whether a process of the same user as a tokenctl waiting at its prompt can open that
// tokenctl's memory: run in a process of its own that starts the tokenctl, without the ptrace
// capability when the tests run as root (root may otherwise read any process). Exit 0: refused;
// 1: readable; 2 and up: setup failed.
int SameUserMemoryProbe(const std::string& token, const std::string& dir,
                        const Terminal& terminal) {
    const std::string errPath = dir + "/mem.err";
    const auto env = PromptEnvironment(token, dir);
    const int err = ::open(errPath.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0666);
    const int in = ::open(terminal.slave().c_str(), O_RDWR | O_NOCTTY);
    if (err < 0 || in < 0) {
        return 2;
    }
    const pid_t user = ::fork();
    if (user == 0) {
        if (::geteuid() == 0 && !DropPtraceCapability()) {
            ::_exit(3);
        }
        std::vector<std::string> argText = {TOKENCTL_PATH, "passwd", "write"};
        std::vector<std::string> envText = env;
        const auto argv = CStrings(argText);
        const auto envp = CStrings(envText);
        const pid_t tokenctl = ::fork();
        if (tokenctl == 0) {
            ::dup2(in, 0);
            ::dup2(err, 2);
            ::execve(TOKENCTL_PATH, argv.data(), envp.data());
            ::_exit(127);
        }
        // Waits for the prompt (up to 30 s), then tries to open the memory for reading.
        bool prompted = false;
        for (int i = 0; i < 3000 && !prompted; ++i) {
            char text[512] = {};
            const ssize_t n = ::pread(err, text, sizeof text - 1, 0);
            prompted = n > 0 && std::strstr(text, "Enter the current write password") != nullptr;
            if (!prompted) {
                ::usleep(10000);
            }
        }
        const std::string mem = "/proc/" + std::to_string(tokenctl) + "/mem";
        const int fd = prompted ? ::open(mem.c_str(), O_RDONLY) : -1;
        const int result = !prompted ? 4 : fd >= 0 ? 1 : 0;
        ::kill(tokenctl, SIGKILL);
        ::waitpid(tokenctl, nullptr, 0);
        ::_exit(result);
    }
    ::close(in);
    ::close(err);
    int status = 0;
    ::waitpid(user, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 5;
}

TEST_F(Secrets, ItsMemoryIsNotReadableByAnotherProcessOfTheSameUser) {
    Terminal terminal;
    if (!terminal.ok()) {
        GTEST_SKIP() << "this machine offers no pseudo-terminal";
    }
    EXPECT_EQ(SameUserMemoryProbe(token_, dir(), terminal), 0)
        << "1: the memory could be opened; 2 and up: the probe could not be set up";
}

}  // namespace
}  // namespace tokenctl::test
