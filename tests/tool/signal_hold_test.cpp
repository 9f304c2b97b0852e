// SPDX-License-Identifier: MIT
// The real tokeninit and tokeninit-headless under a logout's, a shutdown's or Ctrl+C's signal at
// each of the initialisation's 18 commands: from the reset on the signal waits until the read
// password is set, the click's one message is shown, and the program then exits with 128 + the
// signal's number, the token fully initialised; at the version query, before the reset, the
// signal ends the program at once and the token is untouched.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QProcess>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "expected_texts.h"
#include "state_file.h"
#include "temp_dir.h"

namespace tokendev::tool::testing {
namespace {

constexpr soft_token::Password kFactory = {0x7D, 0x2A, 0x6E, 0x4C, 0x7D, 0x2A, 0x6E, 0x4C};
constexpr soft_token::Password kOldRead = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};
constexpr int kCommands = 18;  // version query, reset, 8 + 8 password bytes

struct Program {
    const char* name;
    bool window;
    int before;  // commands it sends before the initialisation (the headless version check)
};

void PrintTo(const Program& p, std::ostream* os) {
    *os << p.name;
}

struct Outcome {
    bool signalled = false;  // ended by the signal itself
    int exitCode = -1;
    std::vector<std::string> messages;  // what the user was shown
};

class SignalHoldTest : public ::testing::TestWithParam<Program> {
  protected:
    void SetUp() override {
        for (const char* sub : {"runtime", "config"}) {
            std::filesystem::create_directory(dir_.path() / sub);
            ::chmod((dir_.path() / sub).c_str(), 0700);
        }
        token_ = (dir_.path() / "token.state").string();
    }

    // A fresh version-9 token whose read password is not the factory's, so a read-password step
    // left undone shows.
    void FreshToken() {
        soft_token::TokenState state;
        std::copy(kOldRead.begin(), kOldRead.end(),
                  state.byteArea.begin() + soft_token::kReadPasswordField);
        ASSERT_TRUE(soft_token::StateFileToken(token_).Store(state));
    }

    // ignoredOnEntry: the program starts with that signal ignored, as under nohup.
    Outcome Initialise(int command, int signal, int ignoredOnEntry = 0) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TOKENDEV_VIRTUAL", QString::fromStdString(token_));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir_.path() / "runtime").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
        env.insert("LD_PRELOAD", TOKENDEV_SIGNAL_AT_PATH);
        // The sanitizers' runtime need not be first when the hook comes before it.
        env.insert("ASAN_OPTIONS", env.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        env.insert("TOKENDEV_TEST_SIGNAL_AT",
                   QString("%1:%2").arg(GetParam().before + command).arg(signal));
        const std::string log = (dir_.path() / "probe.log").string();
        std::filesystem::remove(log);
        if (GetParam().window) {
            env.insert("QT_QPA_PLATFORM", "offscreen");
            env.insert("QT_PLUGIN_PATH", TOKENINIT_PROBE_PLUGIN_DIR);
            env.insert("QT_QPA_GENERIC_PLUGINS", "tokeninitprobe");
            env.insert("TOKENINIT_PROBE_LOG", QString::fromStdString(log));
            env.insert("TOKENINIT_PROBE_CLICK", "Button17");
        }
        QProcess process;
        process.setProcessEnvironment(env);
        if (ignoredOnEntry != 0)
            process.setChildProcessModifier(
                [ignoredOnEntry] { ::signal(ignoredOnEntry, SIG_IGN); });
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(GetParam().window ? TOKENINIT_PATH : TOKENINIT_HEADLESS_PATH, {});
        Outcome outcome;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "the program did not end";
            return outcome;
        }
        outcome.signalled = process.exitStatus() == QProcess::CrashExit;
        outcome.exitCode = process.exitCode();
        if (GetParam().window) {
            std::ifstream in(log);
            for (std::string line; std::getline(in, line);)
                if (line.starts_with("message "))
                    outcome.messages.push_back(line.substr(8));
        } else {
            const QStringList lines =
                QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
            // The version check's line comes first; the initialisation's message is the last.
            for (const QString& line : lines)
                outcome.messages.push_back(line.toStdString());
            if (!outcome.messages.empty())
                outcome.messages.erase(outcome.messages.begin());
        }
        return outcome;
    }

    soft_token::TokenState Token() const { return *soft_token::StateFileToken(token_).Load(); }

    TempDir dir_;
    std::string token_;
};

int SignalFor(int command) {
    constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};
    return kSignals[command % 3];
}

TEST_P(SignalHoldTest, FromTheResetOnASignalWaitsForTheWholeInitialisationAndItsMessage) {
    for (int command = 2; command <= kCommands; ++command) {
        const int signal = SignalFor(command);
        SCOPED_TRACE("signal " + std::to_string(signal) + " at command " + std::to_string(command));
        FreshToken();
        const Outcome outcome = Initialise(command, signal);
        EXPECT_FALSE(outcome.signalled) << "ended by the signal mid-way";
        EXPECT_EQ(outcome.exitCode, 128 + signal);
        EXPECT_EQ(outcome.messages, std::vector<std::string>{expected::kInitialised});
        const soft_token::TokenState after = Token();
        EXPECT_EQ(after.commandCount, static_cast<std::uint32_t>(GetParam().before + kCommands));
        EXPECT_EQ(after.WritePassword(), kFactory);
        EXPECT_EQ(after.ReadPassword(), kFactory);
    }
}

TEST_P(SignalHoldTest, AtTheVersionQueryASignalEndsTheProgramAtOnce) {
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        FreshToken();
        const Outcome outcome = Initialise(1, signal);
        EXPECT_TRUE(outcome.signalled) << "exit code " << outcome.exitCode;
        EXPECT_TRUE(outcome.messages.empty());
        EXPECT_EQ(Token().commandCount, static_cast<std::uint32_t>(GetParam().before + 1));
        EXPECT_EQ(Token().ReadPassword(), kOldRead);
    }
}

// Under nohup a hangup mid-initialisation is ignored, as asked: nothing is held back, and the
// program ends as though no signal had come.
TEST_P(SignalHoldTest, ASignalIgnoredWhenTheProgramStartedStaysIgnored) {
    FreshToken();
    const Outcome outcome = Initialise(5, SIGHUP, SIGHUP);
    EXPECT_FALSE(outcome.signalled);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{expected::kInitialised});
    EXPECT_EQ(Token().ReadPassword(), kFactory);
}

// Without a signal the programs end as before: the window with 0 once closed, the headless one
// with 0 after its message.
TEST_P(SignalHoldTest, WithoutASignalTheProgramEndsWithZero) {
    FreshToken();
    const Outcome outcome = Initialise(kCommands + 1, SIGTERM);
    EXPECT_FALSE(outcome.signalled);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.messages, std::vector<std::string>{expected::kInitialised});
}

INSTANTIATE_TEST_SUITE_P(Programs, SignalHoldTest,
                         ::testing::Values(Program{"Window", true, 0},
                                           Program{"Headless", false, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::tool::testing
