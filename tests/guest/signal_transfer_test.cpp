// SPDX-License-Identifier: MIT
// A signal from outside (kill) that comes while a feature-report ioctl waits for the token's
// answer, all through a password change (SignalledAt), for each program that changes passwords:
// through uhid a caught signal fails that ioctl with EIO, so a program that caught the signals of
// its held stretch stopped half-way and left a password nobody knows. Now no run leaves a password
// field half-changed, and a run that began changing a password finishes the change.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <tokendev/tokendev.h>

#include "common/unique_fd.h"
#include "emulator_fixture.h"

namespace tokendev::guest {
namespace {

#if defined(TOKENCTL_PATH) && defined(TOKENINIT_HEADLESS_PATH) && defined(TOKENDEV_SIGNAL_AT_PATH)

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr soft_token::Password kOldWrite = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr soft_token::Password kOldRead = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
constexpr soft_token::Password kFactory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
constexpr soft_token::Password kNewWrite = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
// A guard against a hang (a transfer without answer takes 5 s), not a speed requirement.
constexpr auto kRunLimit = 60s;

struct Program {
    const char* name;
    std::vector<std::string> arguments;  // after the program's path
    bool tokenctl;
    // The passwords a whole run leaves (the write, then the read password).
    soft_token::Password write;
    soft_token::Password read;
};

void PrintTo(const Program& program, std::ostream* os) {
    *os << program.name;
}

struct ProgramRun {
    bool signalled = false;  // ended by the signal's default action
    int exitCode = -1;
    std::string out;
    std::string err;
};

class SignalInTransferTest : public EmulatorTest, public ::testing::WithParamInterface<Program> {
  protected:
    void SetUp() override {
        EmulatorTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "signal-transfer-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }
    void TearDown() override {
        EmulatorTest::TearDown();
        std::error_code error;
        fs::remove_all(folder_, error);
    }

    // A version-9 token whose passwords are neither the reset nor the new ones, so any byte a run
    // changed shows.
    static soft_token::TokenState OldToken() {
        soft_token::TokenState state;
        state.version = 9;
        std::copy(kOldWrite.begin(), kOldWrite.end(),
                  state.byteArea.begin() + soft_token::kWritePasswordField);
        std::copy(kOldRead.begin(), kOldRead.end(),
                  state.byteArea.begin() + soft_token::kReadPasswordField);
        return state;
    }

    // Runs the program against node with signal sent 2 ms into its at-th transfer.
    ProgramRun RunProgram(const std::string& node, int at, int signal) {
        const Program& program = GetParam();
        std::vector<std::string> args = {program.tokenctl ? TOKENCTL_PATH
                                                          : TOKENINIT_HEADLESS_PATH};
        if (program.tokenctl) {
            args.push_back("--path");
            args.push_back(node);
        }
        args.insert(args.end(), program.arguments.begin(), program.arguments.end());
        // The environment of this process plus the hook, its arming and tokenctl's passwords.
        ::setenv("LD_PRELOAD", TOKENDEV_SIGNAL_AT_PATH, 1);
        ::setenv("TOKENDEV_TEST_SIGNAL_AT",
                 (std::to_string(at) + ":" + std::to_string(signal) + ":transfers").c_str(), 1);
        ::setenv("TOKENCTL_PASSWORD", "01234567 89ABCDEF", 1);
        ::setenv("TOKENCTL_NEW_PASSWORD", "11223344 55667788", 1);
        const OutputFiles files{folder_ + "/run.out", folder_ + "/run.err"};
        const pid_t pid = SpawnProgram(args, files);
        for (const char* name : {"LD_PRELOAD", "TOKENDEV_TEST_SIGNAL_AT", "TOKENCTL_PASSWORD",
                                 "TOKENCTL_NEW_PASSWORD"})
            ::unsetenv(name);
        ProgramRun run;
        if (pid <= 0) {
            ADD_FAILURE() << "cannot start " << args[0];
            return run;
        }
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << args[0] << " did not end";
                break;
            }
            std::this_thread::sleep_for(2ms);
        }
        run.signalled = WIFSIGNALED(status) && WTERMSIG(status) == signal;
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        run.out = ReadFileText(files.out);
        run.err = ReadFileText(files.err);
        return run;
    }

    // Gives the token its old passwords again through the library (a new emulator would cost a
    // USB attach each time): the reset, then the two changes.
    static void Restore(const std::string& node) {
        const char* path = node.c_str();
        ASSERT_EQ(ResetDevice(path), StatusOk);
        ASSERT_EQ(SetWritePassword("5B3E9C21", "5B3E9C21", "01234567", "89ABCDEF", path), StatusOk);
        ASSERT_EQ(SetReadPassword("01234567", "89ABCDEF", "A0A1A2A3", "A4A5A6A7", path), StatusOk);
    }

    // The transfers of a run without signal, as the hook counts them.
    int CountTransfers(const std::string& node) {
        const ProgramRun run = RunProgram(node, 1000000, SIGTERM);
        EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
        int count = 0;
        const auto at = run.err.find("signal_at: transfers ");
        if (at == std::string::npos ||
            std::sscanf(run.err.c_str() + at, "signal_at: transfers %d", &count) != 1)
            ADD_FAILURE() << "no count of transfers: " << run.err;
        return count;
    }

    std::string folder_;
};

// The transfers a signal is sent into: a run costs seconds in the emulated guest, and the guest
// stage has a time limit. A transfer takes well under a millisecond, so a signal 2 ms into one
// comes while one of the next few waits: the set-report transfer of every other command (every
// fourth transfer) puts a signal into every stretch of a run. That through uhid, where a caught
// signal fails the transfer in flight; through usbhid, whose transfers no signal interrupts and
// where the holds are the same code, every fourth command.
bool SignalledAt(int transfer) {
    const int stride = GuestTransport() == Transport::kUhid ? 4 : 8;
    return (transfer - 1) % stride == 0;
}

int SignalFor(int transfer) {
    constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    return kSignals[transfer % 3];
}

TEST_P(SignalInTransferTest, NoSignalLeavesAPasswordHalfChanged) {
    if (GuestTransport() == Transport::kRemote)
        GTEST_SKIP() << "the usbip transport runs these runs through usbhid already; remote "
                        "adds only the network, which no signal reaches";
    const Program& program = GetParam();
    Emulator* token = StartEmulator(OldToken());
    ASSERT_NE(token, nullptr);
    // Kept open, as `tokenctl hold` keeps it: usbhid then pays its 50 ms start-up once, not at
    // every open, and the runs stay short.
    const UniqueFd holder(::open(token->node().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(holder.get(), 0);

    const int transfers = CountTransfers(token->node());
    // At least the eight password bytes of one field: set and get each.
    ASSERT_GE(transfers, 16);
    int halfChanged = 0;
    int unfinished = 0;
    int runs = 0;
    for (int at = 1; at <= transfers; ++at) {
        if (!SignalledAt(at))
            continue;
        ++runs;
        const int signal = SignalFor(at);
        SCOPED_TRACE("signal " + std::to_string(signal) + " 2 ms into transfer " +
                     std::to_string(at) + " of " + std::to_string(transfers));
        ASSERT_NO_FATAL_FAILURE(Restore(token->node()));
        const soft_token::TokenState before = token->State();
        ASSERT_EQ(before.WritePassword(), kOldWrite);
        ASSERT_EQ(before.ReadPassword(), kOldRead);
        const ProgramRun run = RunProgram(token->node(), at, signal);
        const soft_token::TokenState after = token->State();
        const soft_token::Password write = after.WritePassword();
        const soft_token::Password read = after.ReadPassword();
        const bool writeWhole = write == kOldWrite || write == program.write ||
                                write == soft_token::kResetWritePassword;
        const bool readWhole = read == kOldRead || read == program.read;
        halfChanged += writeWhole && readWhole ? 0 : 1;
        EXPECT_TRUE(writeWhole && readWhole) << run.out << run.err;
        // A run that sent the first password byte (or the reset) sent them all.
        const bool began = after.commandsByCode[0x20] != before.commandsByCode[0x20] ||
                           after.commandsByCode[0x11] != before.commandsByCode[0x11];
        if (began && (write != program.write || read != program.read)) {
            ++unfinished;
            ADD_FAILURE() << "a run that began changing the token stopped before its end\n"
                          << run.out << run.err;
        }
        // The signal ended the run: by its default action before anything was held, or with
        // 128 + N once the stretch was whole; or it came only after the program had ended.
        EXPECT_TRUE(run.signalled || run.exitCode == 128 + signal ||
                    (run.exitCode == 0 && write == program.write && read == program.read))
            << "exit " << run.exitCode << "\n"
            << run.out << run.err;
    }
    RecordProperty("transfers", transfers);
    RecordProperty("runs", runs);
    RecordProperty("halfChanged", halfChanged);
    RecordProperty("unfinished", unfinished);
    std::printf("%s: %d transfers, %d runs, %d half-changed, %d stopped part-way\n", program.name,
                transfers, runs, halfChanged, unfinished);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, SignalInTransferTest,
    ::testing::Values(
        Program{"TokeninitHeadless", {}, false, kFactory, kFactory},
        Program{"TokenctlInit", {"--yes", "init"}, true, kFactory, kFactory},
        Program{"TokenctlPasswdWrite", {"--yes", "passwd", "write"}, true, kNewWrite, kOldRead}),
    [](const auto& info) { return std::string(info.param.name); });

#endif

}  // namespace
}  // namespace tokendev::guest
