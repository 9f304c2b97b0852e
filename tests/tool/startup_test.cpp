// SPDX-License-Identifier: MIT
// The real tokeninit program, watched from inside by the start-up probe plugin: what a user sees
// at start-up with and without a token and with unusable settings, and its exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QProcess>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "expected_texts.h"
#include "state_file.h"
#include "temp_dir.h"

namespace tokendev::tool::testing {
namespace {

struct RunResult {
    int exitCode = -1;
    std::vector<std::string> log;
};

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sub : {"runtime", "config"}) {
            std::filesystem::create_directory(dir_.path() / sub);
            ::chmod((dir_.path() / sub).c_str(), 0700);
        }
    }

    std::string MakeToken(const token::TokenState& state = {}) {
        const std::string path = (dir_.path() / "token.state").string();
        EXPECT_TRUE(token::StateFileToken(path).Store(state));
        return path;
    }

    // The tool's environment: these virtual tokens, private runtime and configuration folders.
    QProcessEnvironment ToolEnvironment(const std::string& tokens) const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_ENABLE_HIGHDPI_SCALING", "0");
        env.insert("QT_SCALE_FACTOR", "1");
        env.insert("TOKENDEV_VIRTUAL", QString::fromStdString(tokens));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir_.path() / "runtime").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
        return env;
    }

    // Runs tokeninit to its end; false (and a failure) if it did not end or crashed.
    static bool Run(QProcess& process, const QProcessEnvironment& env) {
        process.setProcessEnvironment(env);
        process.start(TOKENINIT_PATH, {});
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "tokeninit did not end";
            return false;
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "tokeninit crashed";
        return process.exitStatus() == QProcess::NormalExit;
    }

    // On the offscreen platform, watched and answered by the probe.
    RunResult RunTool(const std::string& tokens) {
        const std::string log = (dir_.path() / "probe.log").string();
        std::filesystem::remove(log);
        QProcessEnvironment env = ToolEnvironment(tokens);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_PLUGIN_PATH", TOKENINIT_PROBE_PLUGIN_DIR);
        env.insert("QT_QPA_GENERIC_PLUGINS", "tokeninitprobe");
        env.insert("TOKENINIT_PROBE_LOG", QString::fromStdString(log));
        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        RunResult result;
        if (!Run(process, env))
            return result;
        result.exitCode = process.exitCode();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            result.log.push_back(line);
        return result;
    }

    void WriteSettings(const std::string& text, mode_t mode) {
        const auto folder = dir_.path() / "config" / "tokendev";
        std::filesystem::create_directories(folder);
        const std::string file = (folder / "settings").string();
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
    }

    TempDir dir_;
};

// Every box the program shows: the tool's caption and font, and its whole text.
const std::string kBoxSeen = "box 初始化工具 12px SimSun whole";

TEST_F(StartupTest, WithoutATokenOnlyTheMessageShowsAndTheProgramEndsWithZero) {
    const RunResult run = RunTool("");  // no token listed
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.log, (std::vector<std::string>{"message " + expected::kNoToken, kBoxSeen}))
        << "the window must never show";
}

TEST_F(StartupTest, WithATokenTheWindowOpensFocusedOnButton17AndClosingEndsWithZero) {
    const std::string token = MakeToken();
    const RunResult run = RunTool(token);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.log, std::vector<std::string>{"window 589x182 Button17"});
    EXPECT_EQ(token::StateFileToken(token).Load()->commandCount, 0u);
}

TEST_F(StartupTest, UnusableSettingsStopTheToolBeforeItTouchesTheToken) {
    const std::string token = MakeToken();
    struct {
        const char* text;
        mode_t mode;
    } const cases[] = {
        {"FactoryReadPassword = 7D2A6E4C 7D2A6E4D\n", 0600},  // differs from the write password
        {"ResetWritePassword = 5B3E9C21 5B3E9C2\n", 0600},    // seven digits
        {"", 0644},                                           // others can read it
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteSettings(c.text, c.mode);
        const RunResult run = RunTool(token);
        EXPECT_EQ(run.exitCode, 1);
        ASSERT_EQ(run.log.size(), 2u);
        EXPECT_TRUE(run.log[0].starts_with("message 密码设置无效")) << run.log[0];
        EXPECT_EQ(run.log[1], kBoxSeen) << "not as every other box";
        EXPECT_EQ(run.log[0].find("7D2A6E4D"), std::string::npos) << "no password shown";
        const auto state = token::StateFileToken(token).Load();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->commandCount, 0u);
    }
}

// A display number nobody serves: neither its socket file nor its abstract socket exists.
std::string UnservedDisplay() {
    std::ifstream sockets("/proc/net/unix");
    const std::string listening((std::istreambuf_iterator<char>(sockets)),
                                std::istreambuf_iterator<char>());
    for (int n = 60000;; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (!std::filesystem::exists(socket) && listening.find("@" + socket) == std::string::npos)
            return ":" + std::to_string(n);
    }
}

struct NoDisplayCase {
    const char* name;
    std::vector<std::pair<const char*, std::string>> set;  // beyond removing every display
};

void PrintTo(const NoDisplayCase& c, std::ostream* out) {
    *out << c.name;
}

class NoDisplay : public StartupTest, public ::testing::WithParamInterface<NoDisplayCase> {};

// From cron, sudo, a service or an SSH session without forwarding: one line says why, and the
// exit code (2) tells a script, instead of Qt's abort.
TEST_P(NoDisplay, SaysSoInOneLineAndEndsWithCodeTwoBeforeTouchingTheToken) {
    const std::string token = MakeToken();
    QProcessEnvironment env = ToolEnvironment(token);
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_SOCKET"})
        env.remove(name);
    for (const auto& [name, value] : GetParam().set)
        env.insert(name, QString::fromStdString(value));
    QProcess process;
    ASSERT_TRUE(Run(process, env));
    const std::string out = process.readAllStandardOutput().toStdString();
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 2) << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("no display: ")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "not one line: " << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    EXPECT_NE(err.find("tokenctl init"), std::string::npos) << "no way on: " << err;
    EXPECT_EQ(token::StateFileToken(token).Load()->commandCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Environments, NoDisplay,
    ::testing::Values(NoDisplayCase{"NoneNamed", {}},
                      NoDisplayCase{"DisplayNobodyServes", {{"DISPLAY", UnservedDisplay()}}},
                      NoDisplayCase{"X11ChosenWithoutADisplay", {{"QT_QPA_PLATFORM", "xcb"}}},
                      NoDisplayCase{"WaylandSocketNobodyServes",
                                    {{"WAYLAND_DISPLAY", "tokeninit-test-no-compositor"}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::tool::testing
