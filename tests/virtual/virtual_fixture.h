// SPDX-License-Identifier: MIT
// A private scratch directory, TOKENDEV_VIRTUAL and XDG_RUNTIME_DIR pointing into it, and both
// variables put back as they were after each test.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "state_file.h"

namespace tokendev::testing {

namespace fs = std::filesystem;

// One environment variable, restored to its old value (or unset) on Restore.
class SavedVariable {
  public:
    explicit SavedVariable(const char* name) : name_(name) {
        if (const char* value = std::getenv(name))
            old_ = value;
    }
    void Set(const std::string& value) const { ::setenv(name_, value.c_str(), 1); }
    void Restore() const {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Waits up to timeout for a child to end; its wait status, or nullopt if it is still running.
inline std::optional<int> WaitFor(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return status;
        if (done < 0 || std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Waits for a child to end with exit code 0; a child still running after the timeout is killed
// (so a hang fails the test instead of stalling it).
inline ::testing::AssertionResult ExitsCleanly(pid_t pid, std::chrono::milliseconds timeout) {
    const auto status = WaitFor(pid, timeout);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return ::testing::AssertionFailure() << "child " << pid << " still running, killed";
    }
    if (!WIFEXITED(*status))
        return ::testing::AssertionFailure() << "child ended by signal " << WTERMSIG(*status);
    if (WEXITSTATUS(*status) != 0)
        return ::testing::AssertionFailure() << "child exit code " << WEXITSTATUS(*status);
    return ::testing::AssertionSuccess();
}

// Runs body in a child process, whose exit code is body's result.
template <typename Body>
pid_t Spawn(Body&& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

class VirtualTokenFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vtoken-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);  // mode 0700
        dir_ = pattern;
        runtimeDir_ = dir_ / "run";
        ASSERT_EQ(::mkdir(runtimeDir_.c_str(), 0700), 0);
        runtime_.Set(runtimeDir_.string());
        virtual_.Set("");
    }

    void TearDown() override {
        virtual_.Restore();
        runtime_.Restore();
        std::error_code ignored;
        fs::permissions(runtimeDir_, fs::perms::owner_all, ignored);
        fs::remove_all(dir_, ignored);
    }

    // A state file in the scratch directory holding state.
    fs::path MakeToken(const std::string& name, const soft_token::TokenState& state = {}) {
        const fs::path path = dir_ / name;
        EXPECT_TRUE(soft_token::StateFileToken(path.string()).Store(state));
        return path;
    }

    void UseTokens(const std::vector<fs::path>& paths) {
        std::string list;
        for (const auto& p : paths)
            list += (list.empty() ? "" : ":") + p.string();
        virtual_.Set(list);
    }

    std::optional<soft_token::TokenState> StateOf(const fs::path& path) const {
        return soft_token::StateFileToken(path.string()).Load();
    }

    fs::path dir_;
    fs::path runtimeDir_;
    SavedVariable virtual_{"TOKENDEV_VIRTUAL"};
    SavedVariable runtime_{"XDG_RUNTIME_DIR"};
};

inline soft_token::TokenState StateWith(int version, std::uint32_t idFirst = 0x544B0001,
                                        std::uint32_t idSecond = 1, std::uint8_t aux = 0) {
    soft_token::TokenState s;
    s.version = version;
    s.idFirst = idFirst;
    s.idSecond = idSecond;
    s.aux = aux;
    return s;
}

}  // namespace tokendev::testing
