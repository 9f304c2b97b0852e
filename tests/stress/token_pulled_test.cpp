// SPDX-License-Identifier: MIT
// The token pulled out in the middle of an operation: the operation ends with a failure status
// (or had already finished), nothing hangs, and once the token is back the next operation works.
//
// Virtual tokens are pulled three ways: their folder renamed away (the state file is gone and
// cannot be recreated), their file corrupted under its lock (the token reads as absent), or the
// token dropped from TOKENDEV_VIRTUAL between two steps of an initialisation. On the scriptable
// bus the interface is removed right after a chosen command went out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "block_area.h"
#include "byte_area.h"
#include "file_lock.h"
#include "passwords_reset.h"
#include "stress_fixture.h"
#include "tokendev/tokendev.h"
#include "virtual_bus.h"

namespace tokendev::testing {
namespace {

// The public C functions are called as ::Name: tokendev::Name are the library's internals, which
// the bus cases run directly.

// A guard against a hang, not a speed requirement: a sanitized operation on a machine busy with
// other suites has taken over 20 s.
constexpr auto kOperationLimit = std::chrono::seconds(120);
constexpr const char* kW = "5B3E9C21";

// An operation of many commands, run in a child; its status is the child's exit code.
struct LongOperation {
    const char* name;
    std::function<StatusCode(const char* path)> run;
};

const LongOperation kOperations[] = {
    {"WriteBytes",
     [](const char* path) {
         std::vector<std::uint8_t> data(48, 0x5A);
         return ::WriteBytes(data.data(), 10, 48, kW, kW, path);
     }},
    {"ReadRange",
     [](const char* path) {
         std::vector<std::uint8_t> out(300);
         return ::ReadRange(out.data(), 0, 300, kW, kW, path);
     }},
    {"SetWritePassword", [](const char* path) { return ::SetWritePassword(kW, kW, kW, kW, path); }},
    {"Initialise", [](const char* path) { return Initialise(path); }},
};

enum class Pull { RenameFolder, CorruptFile };

struct PullCase {
    LongOperation operation;
    Pull pull;
};

std::string Name(const ::testing::TestParamInfo<PullCase>& info) {
    return std::string(info.param.operation.name) +
           (info.param.pull == Pull::RenameFolder ? "_FolderRenamed" : "_FileCorrupted");
}

void PrintTo(const PullCase& c, std::ostream* out) {
    *out << Name({c, 0});
}

class TokenPulledTest : public VirtualTokenFixture, public ::testing::WithParamInterface<PullCase> {
  protected:
    void SetUp() override {
        VirtualTokenFixture::SetUp();
        folder_ = dir_ / "tokens";
        away_ = dir_ / "pulled";
        ASSERT_TRUE(fs::create_directory(folder_));
        path_ = (folder_ / "token.state").string();
        ASSERT_TRUE(soft_token::StateFileToken(path_).Store(soft_token::TokenState{}));
        UseTokens({path_});
    }

    void PullOut(Pull how) {
        if (how == Pull::RenameFolder) {
            fs::rename(folder_, away_);
            return;
        }
        // Under the state file's own lock, so no transfer is half-way through it.
        soft_token::LockedFile file;
        ASSERT_EQ(file.Lock(path_), soft_token::LockedFile::Status::kLocked);
        const auto content = file.Read(1 << 20);
        ASSERT_TRUE(content.has_value());
        saved_ = *content;
        ASSERT_TRUE(file.Replace("not a token\n"));
    }

    void PutBack(Pull how) {
        if (how == Pull::RenameFolder) {
            fs::rename(away_, folder_);
            return;
        }
        soft_token::LockedFile file;
        ASSERT_EQ(file.Lock(path_), soft_token::LockedFile::Status::kLocked);
        ASSERT_TRUE(file.Replace(saved_));
    }

    fs::path folder_;
    fs::path away_;
    std::string path_;
    std::string saved_;
};

TEST_P(TokenPulledTest, OperationFailsWithoutHangingAndTheTokenWorksWhenBack) {
    const PullCase& c = GetParam();
    const int runs = StressSize("TOKENDEV_STRESS_PULLS", 10);
    std::mt19937 random(StressSeed(4));
    auto operation = [&] { return StatusExit(c.operation.run(path_.c_str())); };

    // How long the operation takes when nothing happens to the token.
    const auto start = Clock::now();
    ASSERT_EQ(RunInChild(operation, kOperationLimit), 0);
    const double window = MillisecondsSince(start) * 1000;

    std::map<StatusCode, int> results;
    std::vector<double> endAfterPull;
    for (int run = 0; run < runs && !HasFailure(); ++run) {
        const pid_t child = Spawn(operation);
        ASSERT_GT(child, 0);
        SleepMicroseconds(std::uniform_real_distribution<double>(0, window)(random));
        PullOut(c.pull);
        const auto pulled = Clock::now();
        const auto status = WaitFor(child, kOperationLimit);
        if (!status) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ASSERT_TRUE(status.has_value()) << "run " << run << ": the operation hung";
        endAfterPull.push_back(MillisecondsSince(pulled));
        ASSERT_TRUE(WIFEXITED(*status));
        const StatusCode result = ExitStatus(WEXITSTATUS(*status));
        ++results[result];
        EXPECT_TRUE(result == StatusOk || result == StatusNoDevice || result == StatusSendFailed ||
                    result == StatusReceiveFailed)
            << "run " << run << ": " << result;

        // While it is out, operations fail at once.
        std::int32_t version = -1;
        EXPECT_EQ(::QueryVersion(&version, path_.c_str()), StatusNoDevice);

        PutBack(c.pull);
        ASSERT_TRUE(soft_token::ParseState(ReadFile(path_)).has_value()) << "run " << run;
        EXPECT_EQ(Initialise(path_.c_str()), StatusOk) << "run " << run;
        // Back to a fresh token's passwords for the next run.
        EXPECT_EQ(::ResetDevice(path_.c_str()), StatusOk);
        EXPECT_EQ(::SetWritePassword(kW, kW, kW, kW, path_.c_str()), StatusOk);
    }

    const std::string prefix = std::string("pull.") + Name({c, 0});
    Figure(prefix + ".runs", runs);
    std::string outcome;
    for (const auto& [code, count] : results)
        outcome +=
            (outcome.empty() ? "" : " ") + std::to_string(code) + ":" + std::to_string(count);
    Figure(prefix + ".results", outcome);
    Figure(prefix + ".median_end_after_pull_ms", Median(endAfterPull));
}

std::vector<PullCase> AllPullCases() {
    std::vector<PullCase> cases;
    for (const auto& operation : kOperations) {
        cases.push_back({operation, Pull::RenameFolder});
        cases.push_back({operation, Pull::CorruptFile});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Pulls, TokenPulledTest, ::testing::ValuesIn(AllPullCases()), Name);

// The tool's sequence with the token dropped from the listing between its steps: the step after
// the drop fails with StatusNoDevice, and after re-insertion a whole initialisation works.
class DroppedBetweenStepsTest : public VirtualTokenFixture {};

TEST_F(DroppedBetweenStepsTest, StepAfterTheDropFailsAndTheNextInitialisationWorks) {
    const fs::path token = MakeToken("token.state");
    UseTokens({token});
    char path[TOKENDEV_PATH_SIZE] = {};
    ASSERT_EQ(::LocateDevice(0, path), StatusOk);

    using StepFn = std::function<StatusCode()>;
    const std::vector<std::pair<const char*, StepFn>> steps = {
        {"QueryVersion",
         [&] {
             std::int32_t v = 0;
             return ::QueryVersion(&v, path);
         }},
        {"ResetDevice", [&] { return ::ResetDevice(path); }},
        {"SetWritePassword",
         [&] {
             return ::SetWritePassword(kResetHalf, kResetHalf, kFactoryWriteHalf, kFactoryWriteHalf,
                                       path);
         }},
        {"SetReadPassword",
         [&] {
             return ::SetReadPassword(kFactoryReadHalf, kFactoryReadHalf, kFactoryReadHalf,
                                      kFactoryReadHalf, path);
         }},
    };
    for (std::size_t dropBefore = 0; dropBefore < steps.size(); ++dropBefore) {
        SCOPED_TRACE(steps[dropBefore].first);
        ASSERT_EQ(::ResetDevice(path), StatusOk);
        for (std::size_t i = 0; i < dropBefore; ++i)
            ASSERT_EQ(steps[i].second(), StatusOk) << steps[i].first;
        UseTokens({});
        EXPECT_EQ(steps[dropBefore].second(), StatusNoDevice);
        UseTokens({token});
        EXPECT_EQ(Initialise(path), StatusOk);
    }
}

// On the scriptable bus: the interface disappears right after the k-th command of an operation
// went out. The operation fails, every handle and the lock are given back, and once the token is
// listed again the same operation succeeds.
struct BusPullCase {
    const char* name;
    int commands;  // how many commands the operation sends when nothing goes wrong
    std::function<StatusCode(Platform&)> run;
};

const BusPullCase kBusCases[] = {
    {"ReadBytes", 20,
     [](Platform& p) {
         std::vector<std::uint8_t> out(20);
         return tokendev::ReadBytes(p, out.data(), 0, 20, kW, kW, "/dev/t");
     }},
    {"WriteBlock", 5,
     [](Platform& p) {
         std::vector<std::uint8_t> data(40, 1);
         return tokendev::WriteBlock(p, data.data(), 0, 40, kW, kW, "/dev/t");
     }},
    {"SetWritePassword", 8,
     [](Platform& p) { return tokendev::SetWritePassword(p, kW, kW, kW, kW, "/dev/t"); }},
    {"ReadRange", 3,
     [](Platform& p) {
         std::vector<std::uint8_t> out(40);
         return tokendev::ReadRange(p, out.data(), 0, 40, kW, kW, "/dev/t");
     }},
};

void PrintTo(const BusPullCase& c, std::ostream* out) {
    *out << c.name;
}

class BusPullTest : public ::testing::TestWithParam<BusPullCase> {};

TEST_P(BusPullTest, RemovalAfterEachCommandFailsTheOperationAndLeavesNothingOpen) {
    const BusPullCase& c = GetParam();
    for (int k = 1; k <= c.commands; ++k) {
        SCOPED_TRACE("removed after command " + std::to_string(k));
        VirtualBus bus;
        auto model = bus.AddToken("/dev/t");
        int sent = 0;
        bus.afterSend = [&] {
            if (++sent == k)
                bus.RemoveInterface("/dev/t");
        };
        const StatusCode status = c.run(bus);
        EXPECT_TRUE(status == StatusNoDevice || status == StatusSendFailed ||
                    status == StatusReceiveFailed)
            << status;
        EXPECT_EQ(bus.open(), OpenCounts{});
        EXPECT_FALSE(bus.LockHeld());

        bus.afterSend = nullptr;
        BusInterface back{.path = "/dev/t"};
        back.responder.onSet = [model](std::span<const std::uint8_t> r) {
            return model->SetFeature(r);
        };
        back.responder.onGet = [model](std::span<std::uint8_t> r) { return model->GetFeature(r); };
        bus.AddInterface(std::move(back));
        EXPECT_EQ(c.run(bus), StatusOk);
        EXPECT_EQ(bus.open(), OpenCounts{});
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, BusPullTest, ::testing::ValuesIn(kBusCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::testing
