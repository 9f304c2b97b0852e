// SPDX-License-Identifier: MIT
// Secrets and files: no password in anything tokenctl prints, traces or is given on its command
// line; a settings file others can read refused.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "stress_fixture.h"
#include "tokendev/tokendev.h"
#include "tokendev/trace.h"

namespace tokendev::testing {
namespace {

// Every way a password could show in text: its hex digits in both cases, with or without
// separators between the bytes, each half as a decimal number, and its raw bytes.
std::vector<std::string> Forms(const soft_token::Password& password) {
    // Builds 20 forms: 2 digit cases × 4 separators × 2 halves give 16 hex strings, then each half
    // adds one decimal number and one raw 4-byte string. Every form covers one half of four bytes,
    // so a leak of half a password is caught as well.
    std::vector<std::string> forms;
    for (const char* format : {"%02x", "%02X"}) {
        for (const char* separator : {"", " ", ":", ","}) {
            // half takes 0 and then 4, so each hex form spells bytes half..half+3. For example,
            // bytes 0x0A 0x1B 0x2C 0x3D with "%02x" and ":" give "0a:1b:2c:3d".
            for (std::size_t half = 0; half < 8; half += 4) {
                std::string text;
                for (std::size_t i = half; i < half + 4; ++i) {
                    char byte[3];
                    // byte has room for two hex digits and the terminator; password[i] is an
                    // unsigned byte, so it never prints more than two digits.
                    std::snprintf(byte, sizeof byte, format, password[i]);
                    // The separator goes only between bytes, never before the first one.
                    text += (i == half ? "" : separator) + std::string(byte);
                }
                forms.push_back(text);
            }
        }
    }
    for (std::size_t half = 0; half < 8; half += 4) {
        // The first byte of the half is the most significant. For example, bytes 0x00 0x00 0x01
        // 0x02 give 258, which is searched for as "258".
        const std::uint32_t value = (std::uint32_t{password[half]} << 24) |
                                    (std::uint32_t{password[half + 1]} << 16) |
                                    (std::uint32_t{password[half + 2]} << 8) | password[half + 3];
        forms.push_back(std::to_string(value));
        // The half's raw bytes as a string of four chars, which may hold NUL or unprintable bytes.
        forms.emplace_back(password.begin() + static_cast<std::ptrdiff_t>(half),
                           password.begin() + static_cast<std::ptrdiff_t>(half + 4));
    }
    return forms;
}

// The first form of any of the passwords that text contains, or "".
std::string FindPassword(const std::string& text,
                         const std::vector<soft_token::Password>& passwords) {
    // Passwords are tried in the order given, and each password's forms in Forms' order. The first
    // hit is returned so the failure message shows the exact text that leaked.
    for (const auto& password : passwords) {
        for (const auto& form : Forms(password)) {
            if (text.find(form) != std::string::npos)
                return form;
        }
    }
    return "";
}

// Both 8-digit upper-case halves joined by one space, the shape the tests put in TOKENCTL_PASSWORD
// and TOKENCTL_NEW_PASSWORD.
std::string Text(const soft_token::Password& p) {
    const auto s = ToStrings(p);
    return s.first + " " + s.second;
}

#if defined(TOKENCTL_PATH)

// exitCode stays -1 unless tokenctl exited normally.
struct ProgramRun {
    int exitCode = -1;
    std::string output;  // standard output and standard error
};

class TokenctlSecretsTest : public VirtualTokenFixture {
  protected:
    void SetUp() override {
        VirtualTokenFixture::SetUp();
        config_ = dir_ / "config";
        // The config folder is made owner-only, so across the settings cases only the settings
        // file's own mode bits change.
        ASSERT_TRUE(fs::create_directories(config_ / "tokendev"));
        ::chmod(config_.c_str(), 0700);
        path_ = MakeToken("token.state").string();
    }

    // Runs tokenctl with args and only the environment given (plus the scratch folders).
    ProgramRun Tokenctl(const std::vector<std::string>& args,
                        std::map<std::string, std::string> env = {}) {
        // env arrives by value, and these four entries are set last, so they override any
        // same-named entry from the caller. execve passes only envp, so tokenctl sees no other
        // variable.
        env["TOKENDEV_VIRTUAL"] = path_;
        env["XDG_RUNTIME_DIR"] = runtimeDir_.string();
        env["XDG_CONFIG_HOME"] = config_.string();
        env["HOME"] = dir_.string();
        const fs::path out = dir_ / "tokenctl.out";
        const pid_t child = ::fork();
        if (child == 0) {
            // In the child, stdin is bound to /dev/null, so nothing can wait on input. stdout and
            // stderr share one file, so output holds both streams.
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            // argv[0] is the program path. argv and envp point into strings and pairs, which stay
            // alive up to execve in this same scope.
            std::vector<std::string> strings = {TOKENCTL_PATH};
            strings.insert(strings.end(), args.begin(), args.end());
            std::vector<char*> argv;
            for (auto& s : strings)
                argv.push_back(s.data());
            argv.push_back(nullptr);
            std::vector<std::string> pairs;
            for (const auto& [name, value] : env)
                pairs.push_back(name + "=" + value);
            std::vector<char*> envp;
            for (auto& s : pairs)
                envp.push_back(s.data());
            envp.push_back(nullptr);
            ::execve(TOKENCTL_PATH, argv.data(), envp.data());
            ::_exit(127);
        }
        ProgramRun run;
        const auto status = WaitFor(child, std::chrono::seconds(60));
        EXPECT_TRUE(status.has_value()) << "tokenctl hung";
        if (status && WIFEXITED(*status))
            run.exitCode = WEXITSTATUS(*status);
        // The file is read after every run, whatever its outcome, so each assertion can print the
        // output.
        run.output = ReadFile(out);
        // Counts every invocation for the secrets.tokenctl_runs_scanned figure.
        ++runs_;
        return run;
    }

    fs::path config_;
    std::string path_;
    int runs_ = 0;
};

// Fixed passwords, so later steps of the sequence can give the password an earlier step set.
const soft_token::Password kChosenWrite = {0xC3, 0x5A, 0x19, 0xE7, 0x42, 0xB8, 0x0D, 0x96};
const soft_token::Password kChosenRead = {0x61, 0xF4, 0x2C, 0x8E, 0xA7, 0x3B, 0xD0, 0x55};

TEST_F(TokenctlSecretsTest, NoPasswordInAnyOutputOrTraceOfAnyCommand) {
    const soft_token::Password reset = soft_token::kResetWritePassword;
    // Every password that exists on the token at some point of the sequence; each run's output is
    // scanned for all four of them.
    const std::vector<soft_token::Password> secrets = {reset, kFactoryPassword, kChosenWrite,
                                                       kChosenRead};
    const std::string resetText = Text(reset);
    // In this order on one token: each password step finds what the one before left.
    const struct {
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int exitCode;
    } runs[] = {
        {{"list"}, {}, 0},
        {{"info"}, {}, 0},
        {{"write", "0", "01 02 03 04"}, {{"TOKENCTL_PASSWORD", resetText}}, 0},
        {{"read", "0", "32"}, {{"TOKENCTL_PASSWORD", resetText}}, 0},
        {{"read", "0", "32", "--block"}, {{"TOKENCTL_PASSWORD", resetText}}, 0},
        {{"passwd", "write"},
         {{"TOKENCTL_PASSWORD", resetText}, {"TOKENCTL_NEW_PASSWORD", Text(kChosenWrite)}},
         0},
        {{"passwd", "read"},
         {{"TOKENCTL_PASSWORD", Text(kChosenWrite)}, {"TOKENCTL_NEW_PASSWORD", Text(kChosenRead)}},
         0},
        {{"read", "0", "8", "--range"}, {{"TOKENCTL_PASSWORD", Text(kChosenRead)}}, 0},
        // Refused by the token: the old write password no longer holds.
        {{"passwd", "write"},
         {{"TOKENCTL_PASSWORD", resetText}, {"TOKENCTL_NEW_PASSWORD", Text(kChosenRead)}},
         4},
        // Refused by tokenctl: one digit short, nothing is sent.
        {{"read", "0", "4"}, {{"TOKENCTL_PASSWORD", resetText.substr(0, resetText.size() - 1)}}, 2},
        {{"reset"}, {}, 0},
        {{"init"}, {}, 0},
        {{"check"}, {{"TOKENCTL_PASSWORD", Text(kFactoryPassword)}}, 0},
    };
    // The whole sequence runs twice, first with plain text output and then with --json.
    for (const bool json : {false, true}) {
        // The state is stored anew before each pass, so the second pass starts from the same token
        // as the first rather than from what the first pass's init left.
        ASSERT_TRUE(soft_token::StateFileToken(path_).Store(soft_token::TokenState{}));
        for (const auto& r : runs) {
            // --trace is on for every run, so the scan also covers trace lines.
            std::vector<std::string> args = {"--trace", "--yes"};
            if (json)
                args.push_back("--json");
            args.insert(args.end(), r.args.begin(), r.args.end());
            std::string label;
            for (const auto& a : args)
                label += a + " ";
            const ProgramRun run = Tokenctl(args, r.env);
            EXPECT_EQ(run.exitCode, r.exitCode) << label << "\n" << run.output;
            // Runs refused by tokenctl (exit 2) send nothing, so only the others must show a
            // "trace: send" line. That line proves traced reports were in the output the scan
            // checked.
            if (r.exitCode != 2) {
                EXPECT_NE(run.output.find("trace: send"), std::string::npos) << label << "\n"
                                                                             << run.output;
            }
            // On a leak EXPECT_EQ prints the matched form next to the command and its output.
            EXPECT_EQ(FindPassword(run.output, secrets), "") << label << "\n" << run.output;
        }
    }
    Figure("secrets.tokenctl_runs_scanned", runs_);
}

TEST_F(TokenctlSecretsTest, APasswordOnTheCommandLineIsRefusedAndNotRepeated) {
    const std::string secret = Text(kChosenWrite);
    // The three ways tested: a separate --password argument, the --password= form carrying only
    // the first half, and --new-password.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"read", "0", "4", "--password", secret},
          std::vector<std::string>{"--password=" + ToStrings(kChosenWrite).first, "read", "0", "4"},
          std::vector<std::string>{"passwd", "write", "--new-password", secret}}) {
        const ProgramRun run = Tokenctl(args);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        // Even the refusal message must not echo the value it was given.
        EXPECT_EQ(FindPassword(run.output, {kChosenWrite}), "") << run.output;
    }
    // A command count of 0 shows that no refused run sent anything to the token.
    EXPECT_EQ(StateOf(path_)->commandCount, 0u);
}

TEST_F(TokenctlSecretsTest, SettingsFileOthersMayReadIsRefusedBeforeAnyCommand) {
    const fs::path settings = config_ / "tokendev" / "settings";
    // The same chosen password is given for both the write and the read factory settings.
    const std::string content = "FactoryWritePassword = " + Text(kChosenWrite) +
                                "\nFactoryReadPassword = " + Text(kChosenWrite) + "\n";
    // Each mode grants group or others read or write access. SCOPED_TRACE prints the mode in
    // decimal, so 0644 shows as 420.
    for (const mode_t mode : {0644, 0640, 0604, 0622, 0660}) {
        SCOPED_TRACE(mode);
        WriteFile(settings, content);
        ASSERT_EQ(::chmod(settings.c_str(), mode), 0);
        const ProgramRun run = Tokenctl({"--yes", "init"});
        // Exit 7 is the refusal of the settings file; the command count of 0 shows the refusal
        // came before any command reached the token.
        EXPECT_EQ(run.exitCode, 7) << run.output;
        EXPECT_EQ(FindPassword(run.output, {kChosenWrite}), "") << run.output;
        EXPECT_EQ(StateOf(path_)->commandCount, 0u) << "the token was touched";
    }
    // A symlink to a private file is refused as well.
    const fs::path real = dir_ / "real-settings";
    WriteFile(real, content);
    ::chmod(real.c_str(), 0600);
    fs::remove(settings);
    // The link points to a file with mode 0600, yet init is still refused.
    fs::create_symlink(real, settings);
    EXPECT_EQ(Tokenctl({"--yes", "init"}).exitCode, 7);
    EXPECT_EQ(StateOf(path_)->commandCount, 0u);
    // The owner's private file is used: the token ends with its password.
    fs::remove(settings);
    // Written anew as a regular file with mode 0600, so this case differs from the refused ones
    // only in being private and not a link.
    WriteFile(settings, content);
    ::chmod(settings.c_str(), 0600);
    const ProgramRun run = Tokenctl({"--yes", "init"});
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The settings value replaced the built-in factory write password during init.
    EXPECT_EQ(StateOf(path_)->WritePassword(), kChosenWrite);
}

#endif  // TOKENCTL_PATH

// What an in-process trace observer sees of a whole initialisation and of memory commands:
// never a byte of a password, though every report is there.
class TraceSecretsTest : public VirtualTokenFixture {};

TEST_F(TraceSecretsTest, ObserverSeesNoPasswordOfAnInitialisation) {
    // all gathers every report's bytes, each followed by a newline; reports counts the callbacks.
    struct Seen {
        std::string all;
        int reports = 0;
    } seen;
    const fs::path path = MakeToken("token.state");
    UseTokens({path});
    SetReportTrace(
        [](void* context, std::int32_t, const std::uint8_t* report, std::int32_t length,
           std::int32_t, std::int32_t) {
            // context is &seen, the second argument given to SetReportTrace.
            auto* s = static_cast<Seen*>(context);
            s->all.append(reinterpret_cast<const char*>(report), static_cast<std::size_t>(length));
            s->all += '\n';
            ++s->reports;
        },
        &seen);
    EXPECT_EQ(Initialise(path.c_str()), StatusOk);
    std::uint8_t byte = 0;
    EXPECT_EQ(ReadByte(&byte, 0, kFactoryReadHalf, kFactoryReadHalf, path.c_str()), StatusOk);
    // The observer is removed before seen goes out of scope.
    SetReportTrace(nullptr, nullptr);

    // The exact count shows the observer saw every report, so the scan below runs over complete
    // data.
    EXPECT_EQ(seen.reports, 2 * 19);
    // Raw bytes: any four consecutive bytes of a password in what the observer got.
    for (const auto& password : {soft_token::kResetWritePassword, kFactoryPassword}) {
        // at runs from 0 to 4, so every window of 4 bytes is checked, including the windows at 1
        // to 3 that straddle the two halves.
        for (std::size_t at = 0; at + 4 <= 8; ++at) {
            const std::string piece(password.begin() + static_cast<std::ptrdiff_t>(at),
                                    password.begin() + static_cast<std::ptrdiff_t>(at + 4));
            EXPECT_EQ(seen.all.find(piece), std::string::npos) << "password bytes from " << at;
        }
    }
}

}  // namespace
}  // namespace tokendev::testing
