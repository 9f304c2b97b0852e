// SPDX-License-Identifier: MIT
// The real tokeninit program, watched from inside by the start-up probe plugin: what a user sees
// at start-up with and without a token and with unusable settings, and its exit code.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <QProcess>
#include <filesystem>
#include <fstream>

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

    RunResult RunTool(const std::string& tokens) {
        const std::string log = (dir_.path() / "probe.log").string();
        std::filesystem::remove(log);
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_ENABLE_HIGHDPI_SCALING", "0");
        env.insert("QT_SCALE_FACTOR", "1");
        env.insert("QT_PLUGIN_PATH", TOKENINIT_PROBE_PLUGIN_DIR);
        env.insert("QT_QPA_GENERIC_PLUGINS", "tokeninitprobe");
        env.insert("TOKENINIT_PROBE_LOG", QString::fromStdString(log));
        env.insert("TOKENDEV_VIRTUAL", QString::fromStdString(tokens));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir_.path() / "runtime").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(TOKENINIT_PATH, {});
        RunResult result;
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "tokeninit did not end";
            return result;
        }
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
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

TEST_F(StartupTest, WithoutATokenOnlyTheMessageShowsAndTheProgramEndsWithZero) {
    const RunResult run = RunTool("");  // no token listed
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.log, std::vector<std::string>{"message " + expected::kNoToken})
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
        ASSERT_EQ(run.log.size(), 1u);
        EXPECT_TRUE(run.log[0].starts_with("message 密码设置无效")) << run.log[0];
        EXPECT_EQ(run.log[0].find("7D2A6E4D"), std::string::npos) << "no password shown";
        const auto state = token::StateFileToken(token).Load();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->commandCount, 0u);
    }
}

}  // namespace
}  // namespace tokendev::tool::testing
