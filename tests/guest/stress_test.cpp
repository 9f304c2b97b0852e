// SPDX-License-Identifier: MIT
// The stress cases against the uhid token of the kernel's HID stack: processes sharing one
// emulated token with mixed operations (the workload of tests/stress), and the emulator killed in
// the middle of an operation, which takes its HID device out of the kernel at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emulator_fixture.h"
#include "tokendev/tokendev.h"
#include "workload.h"

namespace tokendev::guest {
namespace {

using Clock = std::chrono::steady_clock;
using GuestStressTest = EmulatorTest;

// Reads a count from the environment, else fallback: atoi gives 0 for an unset-looking or
// non-numeric text such as "abc", and 0 or a negative count also falls back, so only a positive
// number overrides.
int Size(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Waits up to limit for a child; its wait status, or -1 when it was still running (then killed).
int WaitWithin(pid_t child, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    int status = 0;
    // waitpid has no timeout, so the child is polled every 2 ms; one killed at the deadline is
    // still reaped, leaving no zombie behind.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return status;
}

// Returns the whole text of a worker's report file.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(GuestStressTest, ProcessesSharingTheUhidTokenLoseNoWriteAndGetOnlyTheirOwnAnswers) {
    using namespace tokendev::testing;
    const int workers = Size("TOKENDEV_STRESS_PROCESSES", 3);
    const int steps = Size("TOKENDEV_STRESS_OPERATIONS", 15);
    soft_token::TokenState state;
    state.version = kStressVersion;
    state.aux = kStressAux;
    state.idFirst = kStressIdFirst;
    state.idSecond = kStressIdSecond;
    // A fixed seed gives the same random user area on every run, so a failure repeats.
    std::mt19937 random(9);
    for (int a = 0; a < soft_token::kUserAreaSize; ++a)
        state.byteArea[static_cast<std::size_t>(a)] = static_cast<std::uint8_t>(random());
    Emulator* token = StartEmulator(state);
    ASSERT_NE(token, nullptr);
    const std::vector<std::uint8_t> memory(state.byteArea.begin(),
                                           state.byteArea.begin() + soft_token::kUserAreaSize);
    // Each worker owns its own slice of the first 480 bytes: with 3 workers the span is 160, so
    // worker 0 gets 0–159, worker 1 gets 160–319 and worker 2 gets 320–479. Disjoint slices let
    // each plan's final bytes be checked alone.
    const int span = 480 / workers;
    std::vector<WorkerPlan> plans;
    for (int w = 0; w < workers; ++w)
        plans.push_back(PlanWorker(w, steps, w * span, span, memory, 21));

    std::vector<pid_t> children;
    std::vector<std::string> reports;
    for (int w = 0; w < workers; ++w) {
        // A forked child cannot hand its outcome back in memory, so each worker writes it to a
        // file of its own next to the state file.
        reports.push_back(token->stateFile() + ".worker" + std::to_string(w));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::ofstream(reports.back())
                << EncodeOutcome(RunWorker(plans[static_cast<std::size_t>(w)], token->node()));
            // The temporary ofstream is flushed and closed at the end of its statement, before
            // _exit, which skips the test framework's own exit handling in the child.
            _exit(0);
        }
        children.push_back(child);
    }
    std::uint32_t commands = 0;
    for (int w = 0; w < workers; ++w) {
        const int status =
            WaitWithin(children[static_cast<std::size_t>(w)], std::chrono::seconds(600));
        ASSERT_TRUE(status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0) << "worker " << w;
        const WorkerOutcome outcome = DecodeOutcome(ReadAll(reports[static_cast<std::size_t>(w)]));
        EXPECT_EQ(outcome.failures, 0) << "worker " << w << ": " << outcome.firstProblem;
        EXPECT_EQ(outcome.wrongAnswers, 0) << "worker " << w << ": " << outcome.firstProblem;
        // The planned commands of all workers are summed so that the token's own count can show a
        // command lost or sent twice.
        commands += plans[static_cast<std::size_t>(w)].commands;
    }
    const soft_token::TokenState after = token->State();
    for (const auto& plan : plans) {
        EXPECT_TRUE(std::equal(plan.finalBytes.begin(), plan.finalBytes.end(),
                               after.byteArea.begin() + plan.first))
            << "a write did not land";
    }
    EXPECT_EQ(after.commandCount, commands) << "commands lost or doubled";
    std::printf("[ figure ] guest.processes = %d, operations = %d, commands = %u\n", workers,
                workers * steps, commands);
}

TEST_F(GuestStressTest, EmulatorKilledMidOperationFailsItWithoutHangingAndANewOneWorks) {
    const int runs = Size("TOKENDEV_STRESS_PULLS", 3);
    std::mt19937 random(10);
    auto operation = [](const std::string& path) {
        std::vector<std::uint8_t> data(48, 0x5A);
        return WriteBytes(data.data(), 10, 48, "5B3E9C21", "5B3E9C21", path.c_str());
    };
    Emulator* first = StartEmulator();
    ASSERT_NE(first, nullptr);
    const auto start = Clock::now();
    ASSERT_EQ(operation(first->node()), StatusOk);
    // Window is the length in microseconds of one undisturbed operation; each kill below lands at
    // a random point inside it.
    const double window = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

    Emulator* token = first;
    for (int run = 0; run < runs; ++run) {
        const std::string node = token->node();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            _exit(-operation(node));
        std::this_thread::sleep_for(std::chrono::microseconds(
            static_cast<long>(std::uniform_real_distribution<double>(0, window)(random))));
        // Killing the emulator takes its HID device away while the child's operation may still be
        // in flight.
        token->Stop(SIGKILL);
        const auto pulled = Clock::now();
        // The kernel's own transfer time-out is 5 s; nothing may wait much beyond it.
        const int status = WaitWithin(child, std::chrono::seconds(15));
        ASSERT_GE(status, 0) << "run " << run << ": the operation hung";
        ASSERT_TRUE(WIFEXITED(status));
        const StatusCode result = -WEXITSTATUS(status);
        EXPECT_TRUE(result == StatusOk || result == StatusNoDevice || result == StatusSendFailed ||
                    result == StatusReceiveFailed)
            << "run " << run << ": " << result;
        std::printf("[ figure ] guest.pull run %d: status %d, ended %.1f ms after the pull\n", run,
                    result,
                    std::chrono::duration<double, std::milli>(Clock::now() - pulled).count());

        std::int32_t version = -1;
        // The old node must now report a missing token, and a freshly started emulator must serve
        // the same operation; the next round then kills that new one.
        EXPECT_EQ(QueryVersion(&version, node.c_str()), StatusNoDevice) << "run " << run;
        token = StartEmulator();
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(operation(token->node()), StatusOk) << "run " << run;
    }
}

}  // namespace
}  // namespace tokendev::guest
