// SPDX-License-Identifier: MIT
// Runs the real tokenctl binary in a controlled environment: virtual tokens in state files of a
// fresh temporary folder, its own configuration folder for the password settings, the waiting
// note after a minute, and no other TOKENCTL_* variables but those a test sets.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <state_file.h>
#include <token_model.h>

namespace tokenctl::test {

struct RunResult {
    int exitCode = -1;
    std::string out;
    std::string err;
};

using Env = std::map<std::string, std::string>;

inline constexpr char kResetPassword[] = "5B3E9C21 5B3E9C21";

// Variables that preload the signal_at module into the program, so that it sends itself signal
// right after its write-th single-byte write into a password field; added to env.
Env SignalAtPasswordWrite(int write, int signal, Env env = {});

class TokenctlTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Creates a state file <name>.state holding state and returns its path.
    std::string MakeToken(const std::string& name,
                          const tokendev::soft_token::TokenState& state = {});
    // The tokens the library sees, in listing order.
    void UseTokens(const std::vector<std::string>& paths);
    tokendev::soft_token::TokenState Load(const std::string& path) const;

    // Runs tokenctl with args; stdinText (when given) is its standard input, else /dev/null.
    RunResult Run(const std::vector<std::string>& args, const Env& env = {},
                  const std::string* stdinText = nullptr) const;
    // Run with TOKENCTL_PASSWORD set to the reset write password (a fresh token's).
    RunResult RunWithPassword(const std::vector<std::string>& args, const Env& extra = {}) const;

    // Output with the temporary folder's path replaced by "@TMP@".
    std::string Scrub(const std::string& text) const;
    // Compares text with tests/cli/golden/<name>; TOKENCTL_UPDATE_GOLDEN=1 rewrites the file.
    void ExpectGolden(const std::string& name, const std::string& text) const;

    // Writes a file with the given mode and returns its path.
    std::string WriteFile(const std::string& name, const std::string& content, int mode) const;

    const std::string& dir() const { return dir_; }

  private:
    std::string dir_;
    std::string virtualList_;
};

// One fresh token, token_, the only one the library sees.
class OneTokenTest : public TokenctlTest {
  protected:
    void SetUp() override {
        TokenctlTest::SetUp();
        token_ = MakeToken("token");
        UseTokens({token_});
    }
    std::string token_;
};

}  // namespace tokenctl::test
