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
#include <sstream>
#include <utility>

#include "expected_texts.h"
#include "state_file.h"
#include "temp_dir.h"

namespace tokendev::tool::testing {
namespace {

struct RunResult {
    // Stays -1, with log empty, when the program did not end.
    int exitCode = -1;
    std::vector<std::string> log;
    std::string err;  // what the program wrote to stderr
};

class StartupTest : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* sub : {"runtime", "config"}) {
            // Both folders are owner-only, 0700, like the private folders main gives the suite.
            std::filesystem::create_directory(dir_.path() / sub);
            ::chmod((dir_.path() / sub).c_str(), 0700);
        }
    }

    std::string MakeToken(const soft_token::TokenState& state = {}) {
        const std::string path = (dir_.path() / "token.state").string();
        // EXPECT rather than ASSERT: ASSERT returns void, and this function returns the path.
        EXPECT_TRUE(soft_token::StateFileToken(path).Store(state));
        return path;
    }

    // The tool's environment: these virtual tokens, private runtime and configuration folders.
    QProcessEnvironment ToolEnvironment(const std::string& tokens) const {
        // Starts from the test's own environment. The two scaling variables pin the scale to 1, so
        // the window size in the log is exact.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_ENABLE_HIGHDPI_SCALING", "0");
        env.insert("QT_SCALE_FACTOR", "1");
        // An empty string lists no token.
        env.insert("TOKENDEV_VIRTUAL", QString::fromStdString(tokens));
        env.insert("XDG_RUNTIME_DIR", QString::fromStdString((dir_.path() / "runtime").string()));
        env.insert("XDG_CONFIG_HOME", QString::fromStdString((dir_.path() / "config").string()));
        return env;
    }

    // Runs tokeninit to its end; false (and a failure) if it did not end or crashed.
    static bool Run(QProcess& process, const QProcessEnvironment& env) {
        process.setProcessEnvironment(env);
        process.start(TOKENINIT_PATH, {});
        // At most 60 s. A hung program is killed and waited for, so the next test does not inherit
        // it.
        if (!process.waitForFinished(60000)) {
            process.kill();
            process.waitForFinished();
            ADD_FAILURE() << "tokeninit did not end";
            return false;
        }
        // A crash counts as a failure even when the caller only needs the output.
        EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "tokeninit crashed";
        return process.exitStatus() == QProcess::NormalExit;
    }

    // On the offscreen platform, watched and answered by the probe.
    RunResult RunTool(const std::string& tokens) {
        const std::string log = (dir_.path() / "probe.log").string();
        // Removed first, because fixtures that run the tool several times could otherwise read an
        // earlier run's lines.
        std::filesystem::remove(log);
        QProcessEnvironment env = ToolEnvironment(tokens);
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("QT_PLUGIN_PATH", TOKENINIT_PROBE_PLUGIN_DIR);
        env.insert("QT_QPA_GENERIC_PLUGINS", "tokeninitprobe");
        env.insert("TOKENINIT_PROBE_LOG", QString::fromStdString(log));
        QProcess process;
        // stdout goes straight to the test's own output. stderr stays in the pipe so it can be
        // checked, then echoed.
        process.setProcessChannelMode(QProcess::ForwardedOutputChannel);
        RunResult result;
        const bool ended = Run(process, env);
        result.err = process.readAllStandardError().toStdString();
        std::fwrite(result.err.data(), 1, result.err.size(), stderr);  // sanitizer reports too
        if (!ended)
            return result;
        // The exit code means something only after a normal end, so it is read only then.
        result.exitCode = process.exitCode();
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            result.log.push_back(line);
        return result;
    }

    std::string SettingsPath() const {
        // The same path SettingsFilePath gives when XDG_CONFIG_HOME is the fixture's config
        // folder.
        return (dir_.path() / "config" / "tokendev" / "settings").string();
    }

    void WriteSettings(const std::string& text, mode_t mode) {
        // The tokendev folder does not exist until a test writes settings.
        std::filesystem::create_directories(dir_.path() / "config" / "tokendev");
        const std::string file = SettingsPath();
        std::ofstream(file) << text;
        ::chmod(file.c_str(), mode);
    }

    TempDir dir_;
};

// Every box the program shows: the tool's caption and font, and its whole text.
const std::string kBoxSeen = "box 初始化工具 12px SimSun whole";

TEST_F(StartupTest, WithoutATokenOnlyTheMessageShowsAndTheProgramEndsWithZero) {
    // No token listed: the log holds exactly the message and its box, with no window line.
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
    // commandCount 0: opening and closing the window sends nothing to the token.
    EXPECT_EQ(soft_token::StateFileToken(token).Load()->commandCount, 0u);
}

TEST_F(StartupTest, UnusableSettingsStopTheToolBeforeItTouchesTheToken) {
    // All cases share one token, so a command sent in any run would show in the count checked at
    // the end.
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
        // Exactly two lines: the message and its box, with no window after them.
        ASSERT_EQ(run.log.size(), 2u);
        EXPECT_TRUE(run.log[0].starts_with("message 密码设置无效")) << run.log[0];
        EXPECT_EQ(run.log[1], kBoxSeen) << "not as every other box";
        EXPECT_EQ(run.log[0].find("7D2A6E4D"), std::string::npos) << "no password shown";
        const auto state = soft_token::StateFileToken(token).Load();
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->commandCount, 0u);
    }
}

// What stands where the settings file belongs.
enum class Shape { File, Symlink, Directory };

struct RefusalCase {
    const char* name;
    Shape shape;
    std::string text;  // the file's text (for a symlink: its target's)
    mode_t mode;
    std::string chinese;  // the box's text after the message and the file's line
    std::string english;  // stderr after "<file>"
};

void PrintTo(const RefusalCase& c, std::ostream* out) {
    *out << c.name;
}

// TooLarge is 70 × 1024 = 71,680 '#' bytes, over 64 KiB (65,536). Every line is a comment, so only
// the size can refuse it. ReadDiffersFromWrite names no line in either language. Symlink and
// Directory need no text, since what stands at the path is refused before any reading.
const RefusalCase kRefusals[] = {
    {"OthersMayRead", Shape::File, "ResetWritePassword = 5B3E9C21 5B3E9C21\n", 0644,
     "其他用户可以访问设置文件，请只允许文件所有者访问（chmod 600）",
     ": other users have access to the settings file; allow only its owner (chmod 600)"},
    {"SevenDigits", Shape::File, "# mine\nResetWritePassword = 5B3E9C21 5B3E9C2\n", 0600,
     "第 2 行：ResetWritePassword 的值必须是两组各 8 位的十六进制数字（0-9、A-F），中间用空格隔开",
     ":2: ResetWritePassword must be two strings of exactly 8 hexadecimal digits"},
    {"PasswordWhereTheNameBelongs", Shape::File, "FactoryWritePassword AB12CD34 AB12CD34 =\n", 0600,
     "第 1 行：未知的设置：“=”前的名称必须是 ResetWritePassword、FactoryWritePassword 或 "
     "FactoryReadPassword",
     ":1: unknown setting: the name before \"=\" is not ResetWritePassword, FactoryWritePassword "
     "or FactoryReadPassword"},
    {"NoEquals", Shape::File, "\n\nFactoryWritePassword AB12CD34 AB12CD34\n", 0600,
     "第 3 行：这一行的格式应为“设置名 = 第一组 第二组”",
     ":3: expected a line of the form \"Name = first second\""},
    {"Repeated", Shape::File,
     "ResetWritePassword = 5B3E9C21 5B3E9C21\nResetWritePassword = AB12CD34 AB12CD34\n", 0600,
     "第 2 行：ResetWritePassword 设置了不止一次，请删去多余的一行",
     ":2: ResetWritePassword is set more than once"},
    {"ReadDiffersFromWrite", Shape::File, "FactoryReadPassword = AB12CD34 AB12CD34\n", 0600,
     "FactoryReadPassword 必须与 FactoryWritePassword 相同（只允许字母大小写不同），"
     "请同时修改这两项设置",
     ": FactoryReadPassword must equal FactoryWritePassword apart from letter case"},
    {"TooLarge", Shape::File, std::string(70 * 1024, '#'), 0600,
     "设置文件太大（超过 64 KiB），它只应包含这三项密码设置", ": the settings file is too large"},
    {"Symlink", Shape::Symlink, "", 0600, "设置文件是一个链接，必须换成普通文件",
     ": the settings file is a symbolic link; it must be a regular file"},
    {"Directory", Shape::Directory, "", 0700,
     "设置文件不是普通文件（例如是文件夹），必须换成普通文件",
     ": the settings file is not a regular file"},
};

class SettingsRefusal : public StartupTest, public ::testing::WithParamInterface<RefusalCase> {
  protected:
    // Puts the case's shape at the settings path. The folders are created here because the token
    // alone does not make them.
    void Place(const RefusalCase& c) {
        switch (c.shape) {
            case Shape::File:
                WriteSettings(c.text, c.mode);
                return;
            case Shape::Symlink: {
                // The target lies outside config/tokendev, so only the link stands at the settings
                // path.
                const std::string target = (dir_.path() / "real-settings").string();
                std::ofstream(target) << c.text;
                ::chmod(target.c_str(), c.mode);
                std::filesystem::create_directories(dir_.path() / "config" / "tokendev");
                std::filesystem::create_symlink(target, SettingsPath());
                return;
            }
            case Shape::Directory:
                // create_directories makes the settings path itself a folder.
                std::filesystem::create_directories(SettingsPath());
                ::chmod(SettingsPath().c_str(), c.mode);
                return;
        }
    }
};

// The technician reads the box in Chinese: the file, the line and the fix; stderr keeps the
// English line for logs and for whoever reads them. Neither names a password.
TEST_P(SettingsRefusal, TheBoxSaysWhyInChineseAndStderrInEnglish) {
    const RefusalCase& c = GetParam();
    const std::string token = MakeToken();
    Place(c);
    const RunResult run = RunTool(token);
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(run.log.size(), 2u);
    // The box's line breaks appear in the log as a backslash and n, which keeps the whole message
    // on one log line.
    EXPECT_EQ(run.log[0], "message " + expected::kBadSettings + "\\n设置文件：" + SettingsPath() +
                              "\\n" + c.chinese);
    EXPECT_EQ(run.log[1], kBoxSeen);
    // The program's own lines (Qt's platform may add notes of its own).
    std::vector<std::string> own;
    std::istringstream lines(run.err);
    // Only lines starting with "tokeninit" count. Exactly one must be there, giving the path and
    // the English reason.
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("tokeninit"))
            own.push_back(line);
    }
    EXPECT_EQ(own, std::vector<std::string>{"tokeninit: password settings: " + SettingsPath() +
                                            c.english})
        << run.err;
    // AB12CD34 stands in several case texts, so neither the box nor stderr may contain it.
    for (const std::string& shown : {run.log[0], run.err})
        EXPECT_EQ(shown.find("AB12CD34"), std::string::npos) << "a password shown: " << shown;
    EXPECT_EQ(soft_token::StateFileToken(token).Load()->commandCount, 0u);
}

INSTANTIATE_TEST_SUITE_P(Files, SettingsRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// A display number nobody serves: neither its socket file nor its abstract socket exists.
std::string UnservedDisplay() {
    // /proc/net/unix lists bound sockets, with abstract ones written with a leading @.
    std::ifstream sockets("/proc/net/unix");
    const std::string listening((std::istreambuf_iterator<char>(sockets)),
                                std::istreambuf_iterator<char>());
    // Counts up from 60000 and returns the first number with neither a socket file nor an abstract
    // socket. The loop has no upper bound.
    for (int n = 60000;; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (!std::filesystem::exists(socket) && listening.find("@" + socket) == std::string::npos)
            return ":" + std::to_string(n);
    }
}

struct NoDisplayCase {
    const char* name;
    // Applied after every display variable is removed, so each case adds back only what it names.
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
    // Removing all four means a run on a real desktop still sees no display.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_SOCKET"})
        env.remove(name);
    for (const auto& [name, value] : GetParam().set)
        env.insert(name, QString::fromStdString(value));
    QProcess process;
    // Run also fails the test if the program crashed: running without a display must end normally.
    ASSERT_TRUE(Run(process, env));
    const std::string out = process.readAllStandardOutput().toStdString();
    const std::string err = process.readAllStandardError().toStdString();
    EXPECT_EQ(process.exitCode(), 2) << err;
    EXPECT_EQ(out, "");
    EXPECT_TRUE(err.starts_with("no display: ")) << err;
    // Exactly one newline, and the check below makes it the last character: a single line.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "not one line: " << err;
    EXPECT_TRUE(err.ends_with("\n")) << err;
    // The line must point to tokenctl init.
    EXPECT_NE(err.find("tokenctl init"), std::string::npos) << "no way on: " << err;
    EXPECT_EQ(soft_token::StateFileToken(token).Load()->commandCount, 0u);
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
