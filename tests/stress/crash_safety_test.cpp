// SPDX-License-Identifier: MIT
// A process killed with SIGKILL at a random moment of a password change or of a whole
// initialisation, many times over. After each kill: the next caller gets the lock at once (the
// killed holder's lock died with it), the state file still parses, the password fields hold one of
// the states a change stopped part-way leaves (new bytes 0..k-1, old bytes from k on), the user
// memory is untouched, and a new initialisation, which starts with a reset, succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "stress_fixture.h"
#include "tokendev/tokendev.h"

namespace tokendev::testing {
namespace {

// A lock a killed holder left behind would block the next caller for ever; a minute tells that
// apart from a machine busy with other suites.
constexpr auto kNextCallerLimit = std::chrono::seconds(60);

class CrashSafetyTest : public VirtualTokenFixture {
  protected:
    void SetUp() override {
        VirtualTokenFixture::SetUp();
        path_ = (dir_ / "token.state").string();
        UseTokens({path_});
    }

    // A token holding the given passwords and a random user area.
    void Store(const soft_token::Password& readPassword,
               const soft_token::Password& writePassword) {
        soft_token::TokenState state;
        for (int a = 0; a < soft_token::kUserAreaSize; ++a)
            state.byteArea[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(random_());
        std::copy(readPassword.begin(), readPassword.end(),
                  state.byteArea.begin() + soft_token::kReadPasswordField);
        std::copy(writePassword.begin(), writePassword.end(),
                  state.byteArea.begin() + soft_token::kWritePasswordField);
        ASSERT_TRUE(soft_token::StateFileToken(path_).Store(state));
        userArea_.assign(state.byteArea.begin(),
                         state.byteArea.begin() + soft_token::kUserAreaSize);
    }

    // How long body takes in a child that is not killed: the median of a few runs, in
    // microseconds, from fork to exit.
    template <typename Prepare, typename Body>
    double Calibrate(Prepare&& prepare, Body&& body) {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            prepare();
            const auto start = Clock::now();
            const auto code = RunInChild(body, std::chrono::seconds(30));
            runs.push_back(MillisecondsSince(start) * 1000);
            EXPECT_EQ(code, 0) << "the operation failed when it was not killed";
        }
        return Median(runs);
    }

    // Starts body in a child, kills it after a random pause of up to `window` microseconds and
    // reaps it. True when the kill landed before the child had finished.
    template <typename Body>
    bool KillAtRandom(Body&& body, double window) {
        const double pause = std::uniform_real_distribution<double>(0, window)(random_);
        const pid_t child = Spawn(std::forward<Body>(body));
        EXPECT_GT(child, 0);
        SleepMicroseconds(pause);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }

    // The next caller, in a process of its own: it must get its answer well within the limit.
    void ExpectNextCallerIsServed() {
        const auto start = Clock::now();
        const auto code = RunInChild(
            [&] {
                std::int32_t version = -1;
                return StatusExit(QueryVersion(&version, path_.c_str()));
            },
            kNextCallerLimit);
        nextCaller_.push_back(MillisecondsSince(start));
        ASSERT_TRUE(code.has_value()) << "the next caller blocked or died";
        EXPECT_EQ(ExitStatus(*code), StatusOk);
    }

    // The state file parses; returns the token it holds.
    soft_token::TokenState ExpectIntactState() {
        const auto state = soft_token::ParseState(ReadFile(path_));
        EXPECT_TRUE(state.has_value()) << "the state file is corrupt";
        if (!state)
            return {};
        EXPECT_TRUE(std::equal(userArea_.begin(), userArea_.end(), state->byteArea.begin()))
            << "user memory changed";
        return *state;
    }

    void ExpectInitialisationSucceeds() {
        EXPECT_EQ(Initialise(path_.c_str()), StatusOk);
        const auto state = StateOf(path_);
        ASSERT_TRUE(state.has_value());
        EXPECT_EQ(state->WritePassword(), kFactoryPassword);
        EXPECT_EQ(state->ReadPassword(), kFactoryPassword);
    }

    // Files a killed transfer left beside the state file (its unpublished new copy).
    int LeftoverFiles() const {
        int count = 0;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            const std::string name = entry.path().filename().string();
            if (name != "token.state" && name != "run" && name.rfind("token.state", 0) == 0)
                ++count;
        }
        return count;
    }

    void PublishFigures(const std::string& prefix, int runs, int killedMidway,
                        const std::map<int, int>& stops) {
        Figure(prefix + ".kills", runs);
        Figure(prefix + ".killed_before_finishing", killedMidway);
        std::string histogram;
        for (const auto& [k, count] : stops)
            histogram +=
                (histogram.empty() ? "" : " ") + std::to_string(k) + ":" + std::to_string(count);
        Figure(prefix + ".stop_points", histogram);
        Figure(prefix + ".next_caller_median_ms", Median(nextCaller_));
        Figure(prefix + ".next_caller_max_ms",
               nextCaller_.empty() ? 0 : *std::max_element(nextCaller_.begin(), nextCaller_.end()));
        Figure(prefix + ".leftover_temporary_files", LeftoverFiles());
    }

    std::string path_;
    std::mt19937 random_{StressSeed(3)};
    std::vector<std::uint8_t> userArea_;
    std::vector<double> nextCaller_;
};

const soft_token::Password kReset = soft_token::kResetWritePassword;

TEST_F(CrashSafetyTest, KilledPasswordChangeLeavesAStopPartWayStateAndNoLock) {
    const int runs = StressSize("TOKENDEV_STRESS_KILLS", 50);
    soft_token::Password replacement{};
    auto change = [&] {
        const auto old = ToStrings(kReset);
        const auto next = ToStrings(replacement);
        return StatusExit(SetWritePassword(old.first.c_str(), old.second.c_str(),
                                           next.first.c_str(), next.second.c_str(), path_.c_str()));
    };
    auto prepare = [&] {
        Store(kReset, kReset);
        replacement = DistinctPassword(random_, {kReset});
    };
    const double window = 1.2 * Calibrate(prepare, change);
    Figure("kill_password_change.uninterrupted_us", window / 1.2);

    std::map<int, int> stops;
    int killedMidway = 0;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        const soft_token::Password readPassword = DistinctPassword(random_, {});
        Store(readPassword, kReset);
        replacement = DistinctPassword(random_, {kReset});
        killedMidway += KillAtRandom(change, window) ? 1 : 0;

        ExpectNextCallerIsServed();
        const soft_token::TokenState state = ExpectIntactState();
        const auto k = StopPoint(state.WritePassword(), kReset, replacement);
        ASSERT_TRUE(k.has_value())
            << "run " << run << ": the write password is no stop part-way state";
        ++stops[*k];
        EXPECT_EQ(state.ReadPassword(), readPassword);
        ExpectInitialisationSucceeds();
    }
    PublishFigures("kill_password_change", runs, killedMidway, stops);
}

TEST_F(CrashSafetyTest, KilledInitialisationLeavesAStopPartWayStateAndNoLock) {
    const int runs = StressSize("TOKENDEV_STRESS_KILLS", 50);
    auto initialise = [&] { return StatusExit(Initialise(path_.c_str())); };
    soft_token::Password oldRead{};
    soft_token::Password oldWrite{};
    auto prepare = [&] {
        oldRead = DistinctPassword(random_, {kFactoryPassword});
        oldWrite = DistinctPassword(random_, {kFactoryPassword, kReset});
        Store(oldRead, oldWrite);
    };
    const double window = 1.2 * Calibrate(prepare, initialise);
    Figure("kill_initialisation.uninterrupted_us", window / 1.2);

    std::map<int, int> stops;  // k of the write password change; 9 = killed before the reset
    int killedMidway = 0;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        prepare();
        killedMidway += KillAtRandom(initialise, window) ? 1 : 0;

        ExpectNextCallerIsServed();
        const soft_token::TokenState state = ExpectIntactState();
        const soft_token::Password write = state.WritePassword();
        if (write == oldWrite) {
            ++stops[9];
            EXPECT_EQ(state.ReadPassword(), oldRead) << "run " << run;
        } else {
            // Reset done; the write password change stopped at some k.
            const auto k = StopPoint(write, kReset, kFactoryPassword);
            ASSERT_TRUE(k.has_value())
                << "run " << run << ": the write password is no stop part-way state";
            ++stops[*k];
            if (*k < 8) {
                EXPECT_EQ(state.ReadPassword(), oldRead) << "run " << run;
            } else {
                EXPECT_TRUE(StopPoint(state.ReadPassword(), oldRead, kFactoryPassword).has_value())
                    << "run " << run << ": the read password is no stop part-way state";
            }
        }
        ExpectInitialisationSucceeds();
    }
    PublishFigures("kill_initialisation", runs, killedMidway, stops);
}

}  // namespace
}  // namespace tokendev::testing
