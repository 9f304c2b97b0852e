// SPDX-License-Identifier: MIT
#include "tokenctl_fixture.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "child_process.h"

namespace tokenctl::test {
// Returns the caller's environment with LD_PRELOAD replaced by the module at
// TOKENDEV_SIGNAL_AT_PATH and a spec of the form write:signal:password-writes; for example, write
// 3 with signal 9 gives "3:9:password-writes".
Env SignalAtPasswordWrite(int write, int signal, Env env) {
    env["LD_PRELOAD"] = TOKENDEV_SIGNAL_AT_PATH;
    env["TOKENDEV_TEST_SIGNAL_AT"] =
        std::to_string(write) + ":" + std::to_string(signal) + ":password-writes";
    // The sanitizers' runtime need not be first when the module comes before it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Appends to any ASAN_OPTIONS already set so those options are kept; with none set, the value
    // starts with a colon.
    env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    return env;
}

// Each test gets its own fresh directory under TMPDIR, or under /tmp when TMPDIR is unset or
// empty. mkdtemp fills in the XXXXXX in place, so the pattern holds the real name afterward.
void TokenctlTest::SetUp() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tokenctl-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Run points XDG_CONFIG_HOME here, so configuration stays inside the test's directory.
    ASSERT_EQ(::mkdir((dir_ + "/config").c_str(), 0700), 0);
}

void TokenctlTest::TearDown() {
    std::error_code ignored;
    // Errors go to the error_code instead of being thrown, so a failed cleanup never fails the
    // test.
    std::filesystem::remove_all(dir_, ignored);
}

std::string TokenctlTest::MakeToken(const std::string& name,
                                    const tokendev::soft_token::TokenState& state) {
    // The path depends only on the name, so making a token again with the same name gives back the
    // same path.
    const std::string path = dir_ + "/" + name + ".state";
    EXPECT_TRUE(tokendev::soft_token::StateFileToken(path).Store(state)) << path;
    return path;
}

// Joins the paths with ':', so {"/a", "/b"} becomes "/a:/b" and an empty list gives an empty
// string. Only later Run calls see the new list.
void TokenctlTest::UseTokens(const std::vector<std::string>& paths) {
    virtualList_.clear();
    for (const auto& path : paths) {
        if (!virtualList_.empty()) {
            virtualList_ += ':';
        }
        virtualList_ += path;
    }
}

tokendev::soft_token::TokenState TokenctlTest::Load(const std::string& path) const {
    const auto state = tokendev::soft_token::ParseState(ReadFileText(path));
    EXPECT_TRUE(state.has_value()) << path;
    // On a parse failure the test is marked failed and a default state is returned, so the
    // caller's checks still run.
    return state.value_or(tokendev::soft_token::TokenState{});
}

RunResult TokenctlTest::Run(const std::vector<std::string>& args, const Env& env,
                            const std::string* stdinText) const {
    // The note about a token that has not answered comes after a minute here, not a second: a
    // loaded machine can leave a second between two of a command's reports, and the tests
    // compare standard error exactly. Tests of the note set their own patience.
    Env full = {{"TOKENDEV_VIRTUAL", virtualList_},
                {"TOKENCTL_WAIT_NOTICE", "60"},
                {"XDG_CONFIG_HOME", dir_ + "/config"},
                {"HOME", dir_},
                {"LC_ALL", "C.UTF-8"}};
    // The caller's entries replace the defaults key by key; for example, TOKENCTL_WAIT_NOTICE
    // "off" replaces "60".
    for (const auto& [key, value] : env) {
        full[key] = value;
    }
    std::vector<std::string> envText;
    for (const auto& [key, value] : full) {
        envText.push_back(key + "=" + value);
    }

    const std::string inPath = dir_ + "/stdin";
    const std::string outPath = dir_ + "/stdout";
    const std::string errPath = dir_ + "/stderr";
    {
        // Truncated on every run. Without stdinText the child reads /dev/null instead of this
        // file.
        std::ofstream in(inPath, std::ios::binary | std::ios::trunc);
        if (stdinText != nullptr) {
            in << *stdinText;
        }
    }
    const pid_t pid = SpawnTokenctl({.args = args,
                                     .env = envText,
                                     .in = {stdinText != nullptr ? inPath : "/dev/null"},
                                     .out = {outPath, Stream::Open::kNewFile},
                                     .err = {errPath, Stream::Open::kNewFile}});
    RunResult result;
    if (pid < 0) {
        ADD_FAILURE() << "tokenctl could not be started";
        return result;
    }
    int status = 0;
    // Calls waitpid again each time it fails, for example when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by a signal is reported as 128 plus the signal number, so SIGKILL (9) gives
    // 137, as a shell reports it.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.out = ReadFileText(outPath);
    result.err = ReadFileText(errPath);
    return result;
}

RunResult TokenctlTest::RunWithPassword(const std::vector<std::string>& args,
                                        const Env& extra) const {
    Env env = {{"TOKENCTL_PASSWORD", kResetPassword}};
    env.insert(extra.begin(), extra.end());
    return Run(args, env);
}

std::string TokenctlTest::Scrub(const std::string& text) const {
    std::string scrubbed = text;
    // The search resumes at the replaced spot, so each occurrence is replaced once. For example,
    // dir_ + "/first.state" becomes "@TMP@/first.state".
    for (std::size_t at = scrubbed.find(dir_); at != std::string::npos;
         at = scrubbed.find(dir_, at)) {
        scrubbed.replace(at, dir_.size(), "@TMP@");
    }
    return scrubbed;
}

void TokenctlTest::ExpectGolden(const std::string& name, const std::string& text) const {
    const std::string path = std::string(TOKENCTL_GOLDEN_DIR) + "/" + name;
    const std::string scrubbed = Scrub(text);
    // With TOKENCTL_UPDATE_GOLDEN=1 the scrubbed text overwrites the golden file and nothing is
    // compared; any other value compares against it.
    if (const char* update = std::getenv("TOKENCTL_UPDATE_GOLDEN");
        update != nullptr && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << scrubbed;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in.good()) << "missing golden file " << path
                           << " (run with TOKENCTL_UPDATE_GOLDEN=1 to create it)";
    EXPECT_EQ(scrubbed, ReadFileText(path)) << "golden file " << name;
}

std::string TokenctlTest::WriteFile(const std::string& name, const std::string& content,
                                    int mode) const {
    const std::string path = dir_ + "/" + name;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), static_cast<mode_t>(mode));
    return path;
}

}  // namespace tokenctl::test
