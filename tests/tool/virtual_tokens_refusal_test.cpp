// SPDX-License-Identifier: MIT
// A build without virtual tokens started with TOKENDEV_VIRTUAL set: the tool refuses before it
// looks for a token, in a box the user started it from the desktop sees and in one line on
// stderr, with an exit code of its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <optional>

#include "expected_texts.h"
#include "messages.h"
#include "start_refusal.h"
#include "tool_fixture.h"
#include "virtual_tokens_guard.h"

namespace tokendev::tool::testing {
namespace {

struct GuardCase {
    const char* name;
    std::optional<std::string> variable;  // TOKENDEV_VIRTUAL's value; nullopt: unset
    bool libraryHasVirtualTokens;
    bool refused;
};

void PrintTo(const GuardCase& c, std::ostream* out) {
    *out << c.name;
}

class VirtualTokensGuard : public ToolTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(VirtualTokensGuard, RefusesOnlyABuildWithoutVirtualTokensWhileTheVariableIsSet) {
    const GuardCase& c = GetParam();
    if (c.variable) {
        ::setenv("TOKENDEV_VIRTUAL", c.variable->c_str(), 1);
    } else {
        ::unsetenv("TOKENDEV_VIRTUAL");
    }
    const auto refusal = VirtualTokensRefusal(c.libraryHasVirtualTokens);
    ASSERT_EQ(refusal.has_value(), c.refused);
    if (refusal) {
        EXPECT_TRUE(refusal->starts_with("tokeninit: TOKENDEV_VIRTUAL is set")) << *refusal;
        EXPECT_NE(refusal->find("nothing was touched"), std::string::npos) << *refusal;
        EXPECT_EQ(refusal->find('\n'), std::string::npos) << "not one line: " << *refusal;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, VirtualTokensGuard,
    ::testing::Values(GuardCase{"ReleaseWithAStateFile", "/tmp/token.state", false, true},
                      // Set but empty still says a virtual token was meant.
                      GuardCase{"ReleaseWithAnEmptyList", "", false, true},
                      GuardCase{"ReleaseWithoutTheVariable", std::nullopt, false, false},
                      GuardCase{"VirtualBuildWithAStateFile", "/tmp/token.state", true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Started from the desktop, the user sees why in a box like every other of the tool's, and the
// program ends with its own code once it is dismissed; stderr has the line for logs.
TEST_F(ToolTest, ARefusedStartShowsOneBoxSaysWhyOnStderrAndEndsWithItsOwnCode) {
    int argc = 1;
    char name[] = "tokeninit";
    char* argv[] = {name, nullptr};
    MessageCatcher catcher;
    ::testing::internal::CaptureStderr();
    const int code = RefuseToStart(argc, argv, "tokeninit: the line", messages::kNoVirtualTokens,
                                   kNoVirtualTokensExitCode);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 11);
    EXPECT_EQ(err, "tokeninit: the line\n");
    ASSERT_EQ(catcher.messages().size(), 1u);
    const MessageBoxView& view = catcher.messages()[0].view;
    EXPECT_EQ(catcher.messages()[0].text, expected::kNoVirtualTokens);
    EXPECT_EQ(view.caption.toStdString(), "初始化工具");
    EXPECT_EQ(view.fontPixelSize, 12);
    EXPECT_TRUE(view.textWhole);
    EXPECT_TRUE(view.onScreen);
    EXPECT_EQ(view.rightMargin, view.leftMargin);
}

}  // namespace
}  // namespace tokendev::tool::testing
