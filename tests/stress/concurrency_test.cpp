// SPDX-License-Identifier: MIT
// Many workers, one token: P processes (or threads) each run M mixed public operations on one
// shared virtual token at the same time. Afterwards every write has landed, no answer was ever
// another command's, the token took exactly the commands planned (none lost, none doubled), and
// the read password is one whole value some worker set, never a mixture of two.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "stress_fixture.h"
#include "workload.h"

namespace tokendev::testing {
namespace {

// The workers' ranges lie inside 0..479, so every range operation stays inside the user area.
constexpr int kUsableBytes = 480;

class ConcurrencyTest : public VirtualTokenFixture {
  protected:
    void SetUp() override {
        VirtualTokenFixture::SetUp();
        soft_token::TokenState state =
            StateWith(kStressVersion, kStressIdFirst, kStressIdSecond, kStressAux);
        std::mt19937 random(7);
        for (int a = 0; a < soft_token::kUserAreaSize; ++a)
            state.byteArea[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(random());
        initial_ = state;
        path_ = MakeToken("shared.state", state).string();
        UseTokens({path_});
    }

    std::vector<WorkerPlan> Plans(int workers, int steps, std::uint32_t seed) const {
        const std::vector<std::uint8_t> memory(
            initial_.byteArea.begin(), initial_.byteArea.begin() + soft_token::kUserAreaSize);
        const int span = kUsableBytes / workers;
        std::vector<WorkerPlan> plans;
        for (int w = 0; w < workers; ++w)
            plans.push_back(PlanWorker(w, steps, w * span, span, memory, seed));
        return plans;
    }

    // Checks the outcomes and the token against the plans and publishes the run's figures.
    void Verify(const std::vector<WorkerPlan>& plans, const std::vector<WorkerOutcome>& outcomes,
                double wallMilliseconds, const std::string& figurePrefix) {
        std::vector<double> latencies;
        int failures = 0;
        int wrong = 0;
        std::uint32_t commands = 0;
        for (std::size_t w = 0; w < plans.size(); ++w) {
            EXPECT_EQ(outcomes[w].failures, 0)
                << "worker " << w << ": " << outcomes[w].firstProblem;
            EXPECT_EQ(outcomes[w].wrongAnswers, 0)
                << "worker " << w << ": " << outcomes[w].firstProblem;
            EXPECT_EQ(outcomes[w].latencyMicroseconds.size(), plans[w].steps.size())
                << "worker " << w;
            failures += outcomes[w].failures;
            wrong += outcomes[w].wrongAnswers;
            commands += plans[w].commands;
            latencies.insert(latencies.end(), outcomes[w].latencyMicroseconds.begin(),
                             outcomes[w].latencyMicroseconds.end());
        }

        const auto state = StateOf(path_);
        ASSERT_TRUE(state.has_value()) << "the state file is unreadable or corrupt";
        for (std::size_t w = 0; w < plans.size(); ++w) {
            const auto begin = state->byteArea.begin() + plans[w].first;
            EXPECT_TRUE(std::equal(plans[w].finalBytes.begin(), plans[w].finalBytes.end(), begin))
                << "worker " << w << ": a write did not land";
        }
        // Bytes no worker owns are as they were.
        const int owned = static_cast<int>(plans.size() * plans[0].finalBytes.size());
        EXPECT_TRUE(std::equal(initial_.byteArea.begin() + owned,
                               initial_.byteArea.begin() + soft_token::kUserAreaSize,
                               state->byteArea.begin() + owned));
        EXPECT_EQ(state->commandCount, commands) << "commands lost or doubled";
        EXPECT_EQ(state->WritePassword(), initial_.WritePassword());
        std::set<soft_token::Password> readPasswords;
        for (const auto& plan : plans)
            readPasswords.insert(plan.readPasswords.begin(), plan.readPasswords.end());
        if (readPasswords.empty())
            readPasswords.insert(initial_.ReadPassword());
        EXPECT_EQ(readPasswords.count(state->ReadPassword()), 1u)
            << "the read password is no value any worker set whole";

        Figure(figurePrefix + ".workers", static_cast<double>(plans.size()));
        Figure(figurePrefix + ".operations", static_cast<double>(latencies.size()));
        Figure(figurePrefix + ".commands", static_cast<double>(commands));
        Figure(figurePrefix + ".failed_operations", failures);
        Figure(figurePrefix + ".wrong_answers", wrong);
        Figure(figurePrefix + ".median_operation_ms", Median(latencies) / 1000);
        Figure(
            figurePrefix + ".max_operation_ms",
            latencies.empty() ? 0 : *std::max_element(latencies.begin(), latencies.end()) / 1000);
        Figure(figurePrefix + ".commands_per_second", commands / (wallMilliseconds / 1000));
    }

    soft_token::TokenState initial_;
    std::string path_;
};

TEST_F(ConcurrencyTest, ProcessesSharingOneTokenLoseNoWriteAndGetOnlyTheirOwnAnswers) {
    const int workers = StressSize("TOKENDEV_STRESS_PROCESSES", 4);
    const int steps = StressSize("TOKENDEV_STRESS_OPERATIONS", 25);
    const auto plans = Plans(workers, steps, StressSeed(1));

    const auto start = Clock::now();
    std::vector<pid_t> children;
    for (int w = 0; w < workers; ++w) {
        const std::string report = (dir_ / ("worker-" + std::to_string(w))).string();
        children.push_back(Spawn([&, w] {
            WriteFile(report, EncodeOutcome(RunWorker(plans[static_cast<std::size_t>(w)], path_)));
            return 0;
        }));
        ASSERT_GT(children.back(), 0);
    }
    for (const pid_t child : children)
        EXPECT_TRUE(ExitsCleanly(child, std::chrono::minutes(10)));
    const double wall = MillisecondsSince(start);

    std::vector<WorkerOutcome> outcomes;
    for (int w = 0; w < workers; ++w)
        outcomes.push_back(DecodeOutcome(ReadFile(dir_ / ("worker-" + std::to_string(w)))));
    Verify(plans, outcomes, wall, "processes");
}

// The same with threads of one process: the build of this case under ThreadSanitizer
// (scripts/stages/25-tsan) looks for data races in the library and the virtual token.
TEST_F(ConcurrencyTest, ThreadsSharingOneTokenLoseNoWriteAndGetOnlyTheirOwnAnswers) {
    const int workers = StressSize("TOKENDEV_STRESS_THREADS", 4);
    const int steps = StressSize("TOKENDEV_STRESS_OPERATIONS", 25);
    const auto plans = Plans(workers, steps, StressSeed(2));

    const auto start = Clock::now();
    std::vector<WorkerOutcome> outcomes(plans.size());
    std::vector<std::thread> threads;
    for (std::size_t w = 0; w < plans.size(); ++w)
        threads.emplace_back([&, w] { outcomes[w] = RunWorker(plans[w], path_); });
    for (auto& thread : threads)
        thread.join();
    Verify(plans, outcomes, MillisecondsSince(start), "threads");
}

}  // namespace
}  // namespace tokendev::testing
