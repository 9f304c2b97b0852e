// SPDX-License-Identifier: MIT
// Button1 ("检查锁的版本"), the start-up search, and which token a run talks to.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "expected_texts.h"
#include "tool_fixture.h"

namespace tokendev::tool::testing {
namespace {

// One Button1 case: the version stored in the token, the faults injected, and the single message
// text expected.
struct VersionCase {
    int version;
    soft_token::Faults faults;
    std::string message;
};

// gtest finds PrintTo through argument-dependent lookup and uses it to print the parameter in
// failure output, for example "version 9, reply lost".
void PrintTo(const VersionCase& c, std::ostream* out) {
    *out << "version " << c.version << (c.faults.loseReplyAt != 0 ? ", reply lost" : "");
}

class VersionCheck : public ToolTest, public ::testing::WithParamInterface<VersionCase> {};

// The state file must record exactly one command after start-up and one click, with code 0x01,
// even in the case where the reply is lost.
TEST_P(VersionCheck, ShowsTheVersionInDecimalOrTheFailure) {
    soft_token::TokenState state;
    state.version = GetParam().version;
    state.faults = GetParam().faults;
    const std::string token = MakeToken("token", state);
    AttachTokens({token});
    StartTool();

    EXPECT_EQ(Click("Button1"), std::vector<std::string>{GetParam().message});
    const auto after = LoadToken(token);
    EXPECT_EQ(after.commandCount, 1u);
    EXPECT_EQ(after.commandsByCode[0x01], 1u);
}

// The versions 0, 9, 10 and 255 check one-, two- and three-digit decimal output. The last case
// loses the first reply, so the failure text is expected instead.
INSTANTIATE_TEST_SUITE_P(Versions, VersionCheck,
                         ::testing::Values(VersionCase{0, {}, expected::kVersionPrefix + "0"},
                                           VersionCase{9, {}, expected::kVersionPrefix + "9"},
                                           VersionCase{10, {}, expected::kVersionPrefix + "10"},
                                           VersionCase{255, {}, expected::kVersionPrefix + "255"},
                                           VersionCase{
                                               9, {.loseReplyAt = 1}, expected::kVersionFailed}),
                         [](const auto& info) {
                             // Test names come out as "Version0", "Version9", "Version10",
                             // "Version255" and "ReplyLost". These must be unique within the
                             // suite.
                             return info.param.faults.loseReplyAt != 0
                                        ? std::string("ReplyLost")
                                        : "Version" + std::to_string(info.param.version);
                         });

// With no token listed, start-up shows one free-standing message, asks to end, Run returns 0, and
// SharedDevicePath stays empty.
TEST_F(ToolTest, WithoutATokenStartUpShowsOnlyTheMessageAndEnds) {
    StartTool();
    ASSERT_EQ(startupMessages_.size(), 1u);
    EXPECT_EQ(startupMessages_[0].text, expected::kNoToken);
    EXPECT_FALSE(startupMessages_[0].overMainWindow) << "shown before any window";
    EXPECT_FALSE(application_->ShowMainForm()) << "start-up asked to end";
    EXPECT_EQ(application_->Run(), 0);
    EXPECT_TRUE(Window() == nullptr || !Window()->isVisible());
    EXPECT_EQ(SharedDevicePath[0], '\0');
}

TEST_F(ToolTest, WithATokenStartUpKeepsItsPathAndShowsTheWindowWithoutAMessage) {
    const std::string token = MakeToken("token");
    AttachTokens({token});
    StartTool();
    EXPECT_TRUE(startupMessages_.empty());
    EXPECT_TRUE(application_->ShowMainForm()) << "start-up did not ask to end";
    EXPECT_STREQ(SharedDevicePath, token.c_str());
    ASSERT_NE(Window(), nullptr);
    EXPECT_TRUE(Window()->isVisible());
}

// Two Button1 clicks count 2 commands and Button17 counts 18, so token a reaches 20. Token b
// counts none, which shows that reordering TOKENDEV_VIRTUAL after start-up changes nothing.
TEST_F(ToolTest, TheFirstTokenListedAtStartUpServesTheWholeRun) {
    soft_token::TokenState first;
    first.version = 10;
    soft_token::TokenState second;
    second.version = 20;
    const std::string a = MakeToken("first", first);
    const std::string b = MakeToken("second", second);
    AttachTokens({a, b});
    StartTool();
    EXPECT_EQ(Click("Button1"), std::vector<std::string>{expected::kVersionPrefix + "10"});

    // The listing changes order; the run keeps talking to the token it found.
    AttachTokens({b, a});
    EXPECT_EQ(Click("Button1"), std::vector<std::string>{expected::kVersionPrefix + "10"});
    EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kInitialised});
    EXPECT_EQ(LoadToken(a).commandCount, 2u + 18u);
    EXPECT_EQ(LoadToken(b).commandCount, 0u);
}

// Ways a token goes away after start-up, and how it comes back.
struct PullOut {
    const char* name;
    // Makes the token unreachable while its state file path stays the same.
    void (*remove)(const std::string& token);
    // Undoes remove. The second argument holds the file's bytes as read after start-up.
    void (*restore)(const std::string& token, const std::string& saved);
};

// A missing or unreadable file gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream truncates the file, writes the text and closes when the statement ends.
void WriteAll(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// "Unlisted" empties TOKENDEV_VIRTUAL, and its restore lists the token alone. "Unreadable"
// overwrites the state file with text that is not a token state, and its restore writes the saved
// bytes back.
const PullOut kPullOuts[] = {
    {"Unlisted", [](const std::string&) { ::setenv("TOKENDEV_VIRTUAL", "", 1); },
     [](const std::string& token, const std::string&) {
         ::setenv("TOKENDEV_VIRTUAL", token.c_str(), 1);
     }},
    {"Unreadable", [](const std::string& token) { WriteAll(token, "not a token\n"); },
     [](const std::string& token, const std::string& saved) { WriteAll(token, saved); }},
};

void PrintTo(const PullOut& p, std::ostream* out) {
    *out << p.name;
}

class PulledOut : public ToolTest, public ::testing::WithParamInterface<PullOut> {};

TEST_P(PulledOut, EveryCommandFailsUntilTheTokenIsBackUnderTheSamePath) {
    const std::string token = MakeToken("token");
    AttachTokens({token});
    StartTool();
    // The bytes are read after start-up, so restoring puts back the file exactly as the run left
    // it.
    const std::string saved = ReadAll(token);

    GetParam().remove(token);
    // Two rounds show that a failed command does not change the outcome of the next one. Button17
    // reports the same failure text as Button1.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(Click("Button1"), std::vector<std::string>{expected::kVersionFailed});
        EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kVersionFailed});
    }
    GetParam().restore(token, saved);
    EXPECT_EQ(Click("Button1"), std::vector<std::string>{expected::kVersionPrefix + "9"});
    EXPECT_EQ(Click("Button17"), std::vector<std::string>{expected::kInitialised});
    // The shared path still names the original file, so the run found its token again by that path
    // and not by a new search.
    EXPECT_STREQ(SharedDevicePath, token.c_str());
}

// Cases are named by their name field, giving "Unlisted" and "Unreadable".
INSTANTIATE_TEST_SUITE_P(Ways, PulledOut, ::testing::ValuesIn(kPullOuts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::tool::testing
