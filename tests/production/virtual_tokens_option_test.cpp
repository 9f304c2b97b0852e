// SPDX-License-Identifier: MIT
// TOKENDEV_VIRTUAL against the library as built: a program linked against it is started with the
// variable naming a valid state file, and inotify tells whether anything opened that file.
//
// Built with TOKENDEV_VIRTUAL_TOKENS the program sees the virtual token and the file is opened
// (which also proves that the open would be noticed); built without, the program sees no such
// token, the file is never opened and the shared library does not even hold the variable's name.
// Either way a program with more rights than its caller (setuid) ignores the variable.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../support/run_command.h"
#include "state_file.h"
#include "token_model.h"

namespace {

namespace fs = std::filesystem;

#if defined(TOKENDEV_VIRTUAL_TOKENS)
constexpr bool kVirtualTokensBuilt = true;
#else
constexpr bool kVirtualTokensBuilt = false;
#endif

constexpr uid_t kNobody = 65534;

// Runs program with TOKENDEV_VIRTUAL=list (and nothing else of ours in its environment) and
// returns its first output line.
std::string RunProbe(const std::string& program, const std::string& list) {
    int out[2];
    if (::pipe(out) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        const std::string variable = "TOKENDEV_VIRTUAL=" + list;
        const std::string path =
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        char* const envp[] = {const_cast<char*>(variable.c_str()), const_cast<char*>(path.c_str()),
                              nullptr};
        ::execve(program.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    std::array<char, 512> chunk{};
    for (ssize_t n; (n = ::read(out[0], chunk.data(), chunk.size())) != 0;) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "probe failed with status " + std::to_string(status);
    return text.substr(0, text.find('\n'));
}

class VirtualTokensOptionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/virtual-option-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        ::chmod(folder_.c_str(), 0755);
        stateFile_ = folder_ + "/token.state";
        std::ofstream(stateFile_) << tokendev::soft_token::FormatState(
            tokendev::soft_token::TokenState{});
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs program on the state file; true when anything opened the file meanwhile.
    bool OpenedWhileRunning(const std::string& program, std::string& firstLine) {
        const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        EXPECT_GE(watch, 0);
        EXPECT_GE(::inotify_add_watch(watch, stateFile_.c_str(), IN_OPEN), 0);
        firstLine = RunProbe(program, stateFile_);
        alignas(inotify_event) std::array<char, 4096> events{};
        const ssize_t got = ::read(watch, events.data(), events.size());
        ::close(watch);
        return got > 0;
    }

    std::string folder_;
    std::string stateFile_;
};

TEST_F(VirtualTokensOptionTest, TheVariableIsHonouredExactlyWhenTheBackendIsBuilt) {
    std::string first;
    const bool opened = OpenedWhileRunning(FIRST_TOKEN_PROBE, first);
    if (kVirtualTokensBuilt) {
        EXPECT_EQ(first, stateFile_);
        EXPECT_TRUE(opened);
    } else {
        // "none", or a real token if one is plugged in: never the state file.
        EXPECT_NE(first, stateFile_);
        EXPECT_EQ(first.rfind("probe failed", 0), std::string::npos) << first;
        EXPECT_FALSE(opened) << "the library opened " << stateFile_;
    }
}

TEST_F(VirtualTokensOptionTest, TheSharedLibraryNamesTheVariableExactlyWhenTheBackendIsBuilt) {
    std::ifstream in(TOKENDEV_LIBRARY_FILE, std::ios::binary);
    ASSERT_TRUE(in) << TOKENDEV_LIBRARY_FILE;
    const std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(image.find("TOKENDEV_VIRTUAL") != std::string::npos, kVirtualTokensBuilt);
}

// What programs ask to tell their users that the variable is ignored (tokenctl) or to refuse it
// (tokeninit): the shared library's own answer, as a program linked against it gets it.
TEST(LibraryHasVirtualTokens, AnswersWhetherTheBackendIsBuilt) {
    void* library = ::dlopen(TOKENDEV_LIBRARY_FILE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    using Answer = std::int32_t (*)();
    const auto answer = reinterpret_cast<Answer>(::dlsym(library, "LibraryHasVirtualTokens"));
    ASSERT_NE(answer, nullptr) << ::dlerror();
    EXPECT_EQ(answer(), kVirtualTokensBuilt ? 1 : 0);
    ::dlclose(library);
}

#if defined(TOKENCTL_PROGRAM)
// tokenctl told of a virtual token uses it where the library has them; where it has not, it
// refuses (exit 11, with the JSON error) rather than go on to whatever real token is attached.
TEST_F(VirtualTokensOptionTest, TokenctlUsesTheVirtualTokenOrRefusesEveryCommand) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, stateFile_.c_str(), IN_OPEN), 0);
    const auto run = [this](const std::string& args) {
        return tokendev::testing::RunCommand("env -i TOKENDEV_VIRTUAL='" + stateFile_ + "' '" +
                                             TOKENCTL_PROGRAM + "' --json " + args +
                                             " 2>/dev/null");
    };
    for (const char* args : {"list", "info", "--yes reset"}) {
        const auto result = run(args);
        if (kVirtualTokensBuilt) {
            EXPECT_EQ(result.exitCode, 0) << args << "\n" << result.output;
            EXPECT_NE(result.output.find(stateFile_), std::string::npos) << args;
        } else {
            EXPECT_EQ(result.exitCode, 11) << args << "\n" << result.output;
            EXPECT_NE(result.output.find("\"kind\": \"no-virtual-tokens\""), std::string::npos)
                << args << "\n"
                << result.output;
        }
    }
    alignas(inotify_event) std::array<char, 4096> events{};
    const bool opened = ::read(watch, events.data(), events.size()) > 0;
    ::close(watch);
    EXPECT_EQ(opened, kVirtualTokensBuilt);
}
#endif

TEST_F(VirtualTokensOptionTest, ASetuidProgramIgnoresTheVariable) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a setuid program of another user needs root";
    struct statvfs mount {};
    ASSERT_EQ(::statvfs(folder_.c_str(), &mount), 0);
    if ((mount.f_flag & ST_NOSUID) != 0)
        GTEST_SKIP() << folder_ << " is mounted nosuid";
    const std::string probe = folder_ + "/probe";
    fs::copy_file(FIRST_TOKEN_PROBE, probe);
    ASSERT_EQ(::chown(probe.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(probe.c_str(), 04755), 0);

    std::string first;
    const bool opened = OpenedWhileRunning(probe, first);
    EXPECT_NE(first, stateFile_);
    EXPECT_EQ(first.rfind("probe failed", 0), std::string::npos) << first;
    EXPECT_FALSE(opened) << "the setuid program opened " << stateFile_;
}

}  // namespace
