// SPDX-License-Identifier: MIT
// The initialisation both programs run, over a virtual token: the step it stops at, that step's
// status and message, and the hooks' calls around the steps. The programs rely on the stretch
// between PasswordsInFlux and PasswordsSettled to hold signals back: it must open before the
// reset and close, once, after the last step that ran, however the sequence ends.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <ostream>
#include <string>

#include "expected_texts.h"
#include "initialisation.h"
#include "state_file.h"
#include "temp_dir.h"

namespace tokendev::initialisation {
namespace {

namespace expected = tool::testing::expected;

// Writes the hooks' calls as one line: step names, "[" for PasswordsInFlux, "]" for
// PasswordsSettled.
class RecordingHooks : public Hooks {
  public:
    void StepBegins(Step step) override { Note(StepName(step)); }
    void PasswordsInFlux() override { Note("["); }
    void PasswordsSettled() override { Note("]"); }
    std::string calls;

  private:
    void Note(const std::string& call) { calls += (calls.empty() ? "" : " ") + call; }
};

struct InitialisationCase {
    const char* name;
    int version;
    soft_token::Faults faults;
    Step step;
    StatusCode status;
    std::string message;
    const char* calls;
};

void PrintTo(const InitialisationCase& c, std::ostream* out) {
    *out << c.name;
}

constexpr char kAllSteps[] = "QueryVersion [ ResetDevice SetWritePassword SetReadPassword ]";

// A query whose reply never came gives StatusSendFailed, as the library documents.
const InitialisationCase kCases[] = {
    {"VersionReplyLost",
     9,
     {.loseReplyAt = 1},
     Step::kQueryVersion,
     StatusSendFailed,
     expected::kVersionFailed,
     "QueryVersion"},
    {"Version8", 8, {}, Step::kVersion, StatusOk, expected::kVersionTooOld, "QueryVersion"},
    {"ResetRefused",
     9,
     {.refuseReset = true},
     Step::kResetDevice,
     StatusWriteRefused,
     expected::kResetFailed,
     "QueryVersion [ ResetDevice ]"},
    {"WritePasswordRefusedAtFourthByte",
     9,
     {.refuseWriteAt = 4},
     Step::kSetWritePassword,
     StatusWriteRefused,
     expected::kWritePasswordFailed,
     "QueryVersion [ ResetDevice SetWritePassword ]"},
    {"ReadPasswordRefusedAtLastByte",
     9,
     {.refuseWriteAt = 16},
     Step::kSetReadPassword,
     StatusWriteRefused,
     expected::kReadPasswordFailed,
     kAllSteps},
    {"Initialised", 9, {}, Step::kDone, StatusOk, expected::kInitialised, kAllSteps},
};

class InitialisationTest : public ::testing::TestWithParam<InitialisationCase> {
  protected:
    void TearDown() override { ::unsetenv("TOKENDEV_VIRTUAL"); }
    tool::testing::TempDir dir_;
};

TEST_P(InitialisationTest, StopsAtTheFirstFailureWithItsStatusAndMessage) {
    const InitialisationCase& c = GetParam();
    const std::string path = (dir_.path() / "token.state").string();
    soft_token::TokenState state;
    state.version = c.version;
    state.faults = c.faults;
    ASSERT_TRUE(soft_token::StateFileToken(path).Store(state));
    ::setenv("TOKENDEV_VIRTUAL", path.c_str(), 1);

    RecordingHooks hooks;
    const Outcome outcome = Initialise(settings::BuiltInPasswordSettings(), path.c_str(), hooks);
    EXPECT_EQ(StepName(outcome.step), std::string(StepName(c.step)));
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(std::string(outcome.message), c.message);
    EXPECT_EQ(outcome.ok(), c.step == Step::kDone);
    if (c.step == Step::kQueryVersion) {
        EXPECT_FALSE(outcome.version.has_value());
    } else {
        EXPECT_EQ(outcome.version, c.version);
    }
    EXPECT_EQ(hooks.calls, c.calls);
}

INSTANTIATE_TEST_SUITE_P(Outcomes, InitialisationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::initialisation
