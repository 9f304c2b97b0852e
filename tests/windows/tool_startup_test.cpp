// SPDX-License-Identifier: MIT
// tokeninit.exe started without a token: the message comes first and alone, and the program ends
// with exit code 0 once it is dismissed, without its window ever showing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>

#include "messages.h"
#include "tool_driver.h"

namespace tokendev::testing {
namespace {

namespace messages = tool::messages;

TEST(ToolStartup, WithoutATokenShowsTheMessageAndEndsWithoutAWindow) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "wine needs an X display (Xvfb) for windows";
    // The machine's own HID interfaces: wine has none with its HID bus disabled.
    const ScopedEnvironment native(L"TOKENDEV_VIRTUAL", nullptr);
    ChildProcess tool(L"tokeninit.exe", L"");
    ASSERT_TRUE(tool.started());

    const auto box = WaitForMessageBox(tool.id(), kWindowLimit);
    ASSERT_TRUE(box.has_value()) << "no message box";
    EXPECT_EQ(MessageBoxText(*box), Widen(std::string(messages::kNoToken)));
    EXPECT_EQ(GetWindow(*box, GW_OWNER), nullptr) << "the box stands over a window";
    EXPECT_TRUE(WindowsOf(tool.id(), L"TForm1").empty()) << "the window came before the message";

    ASSERT_TRUE(DismissMessageBox(*box));
    bool windowShown = false;
    long exitCode = -1;
    EXPECT_TRUE(WaitUntil(30s, [&] {
        windowShown = windowShown || !WindowsOf(tool.id(), L"TForm1").empty();
        exitCode = tool.Wait(0ms);
        return exitCode != -1;
    })) << "the program did not end";
    EXPECT_EQ(exitCode, 0);
    EXPECT_FALSE(windowShown) << "the window showed after the message";
}

}  // namespace
}  // namespace tokendev::testing
