// SPDX-License-Identifier: MIT
// What the stress cases share: their sizes (small by default, larger when the reliability script
// sets TOKENDEV_STRESS_*), the figures they publish, and a few process and timing helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "token_model.h"
#include "tokendev/tokendev.h"
#include "virtual_fixture.h"

namespace tokendev::testing {

// The integer in environment variable `name`, or fallback when it is unset or not a positive
// number.
int StressSize(const char* name, int fallback);

// The seed of a case's random choices: TOKENDEV_STRESS_SEED when set, else fallback. Printed, so
// a failing run can be repeated.
std::uint32_t StressSeed(std::uint32_t fallback);

// Publishes one figure of a run: printed as "[ figure ] name = value" and kept as a test
// property in the XML report.
void Figure(const std::string& name, const std::string& value);
void Figure(const std::string& name, double value);

// The median of samples (0 for none).
double Median(std::vector<double> samples);

using Clock = std::chrono::steady_clock;
inline double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Sleeps for the given number of microseconds.
void SleepMicroseconds(double microseconds);

// Eight password bytes as the library's two strings of 8 upper-case hex digits.
struct PasswordStrings {
    std::string first;
    std::string second;
};
PasswordStrings ToStrings(const soft_token::Password& password);

// A password whose byte k differs from byte k of every password in avoid.
soft_token::Password DistinctPassword(std::mt19937& random,
                                      const std::vector<soft_token::Password>& avoid);

// The k for which field holds replacement's bytes 0..k-1 and old's bytes k..7 (the states a
// password change stopped part-way can leave), or nullopt for any other content.
std::optional<int> StopPoint(const soft_token::Password& field, const soft_token::Password& old,
                             const soft_token::Password& replacement);

// Runs body in a child process and waits up to timeout for it; the child's exit code, or
// nullopt when it hung (it is then killed) or died by a signal.
template <typename Body>
std::optional<int> RunInChild(Body&& body, std::chrono::milliseconds timeout) {
    const pid_t pid = Spawn(std::forward<Body>(body));
    if (pid < 0)
        return std::nullopt;
    const auto status = WaitFor(pid, timeout);
    if (!status) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::nullopt;
    }
    if (!WIFEXITED(*status))
        return std::nullopt;
    return WEXITSTATUS(*status);
}

// A StatusCode carried as a child's exit code (0..255) and back.
inline int StatusExit(StatusCode status) {
    return -status;
}
inline StatusCode ExitStatus(int code) {
    return -code;
}

// The three passwords of an initialisation, as the tool's factory settings give them.
inline constexpr char kResetHalf[] = "5B3E9C21";
inline constexpr char kFactoryWriteHalf[] = "7d2a6e4c";
inline constexpr char kFactoryReadHalf[] = "7D2A6E4C";
inline constexpr soft_token::Password kFactoryPassword = {0x7D, 0x2A, 0x6E, 0x4C,
                                                          0x7D, 0x2A, 0x6E, 0x4C};

// The whole initialisation through the public API, stopping at the first failing step.
StatusCode Initialise(const char* path);

}  // namespace tokendev::testing
