// SPDX-License-Identifier: MIT
// tokeninit.exe started without a token: the message comes first and alone, and the program ends
// with exit code 0 once it is dismissed, without its window ever showing.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "access_list.h"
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
    EXPECT_EQ(TextOf(*box), L"初始化工具") << "the box is not captioned as the tool";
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

// Unusable settings: the message with its reason, captioned as the tool like every other box,
// before any window, then exit code 1.
TEST(ToolStartup, UnusableSettingsShowTheReasonAndEndWithOne) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "wine needs an X display (Xvfb) for windows";
    char temp[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
    const std::string appData =
        std::string(temp) + "tokeninit-settings-" + std::to_string(GetCurrentProcessId());
    const std::string folder = appData + "\\tokendev";
    const std::string file = folder + "\\settings";
    CreateDirectoryA(appData.c_str(), nullptr);
    CreateDirectoryA(folder.c_str(), nullptr);
    { std::ofstream(file, std::ios::binary) << "FactoryWritePassword AB12CD34 AB12CD34 =\r\n"; }
    // Private, or the tool refuses the file before reading a line of it: then that refusal is the
    // reason shown (wine cannot make a file private through its access list).
    const bool madePrivate = MakePrivate(Widen(file));
    const ScopedEnvironment settings(L"APPDATA", Widen(appData).c_str());
    ChildProcess tool(L"tokeninit.exe", L"");
    ASSERT_TRUE(tool.started());

    const auto box = WaitForMessageBox(tool.id(), kWindowLimit);
    ASSERT_TRUE(box.has_value()) << "no message box";
    const std::wstring text = MessageBoxText(*box);
    EXPECT_EQ(text.rfind(Widen(std::string(messages::kBadSettings)) + L"\n", 0), 0u);
    if (madePrivate) {
        EXPECT_NE(text.find(L"第 1 行：未知的设置"), std::wstring::npos) << "the line is not named";
    } else {
        EXPECT_NE(text.find(L"不是私有的"), std::wstring::npos) << "no reason given";
        EXPECT_NE(text.find(L"icacls"), std::wstring::npos) << "no fix given";
    }
    EXPECT_EQ(text.find(L"AB12CD34"), std::wstring::npos) << "a password shown";
    EXPECT_EQ(TextOf(*box), L"初始化工具") << "the box is not captioned as the tool";
    EXPECT_TRUE(WindowsOf(tool.id(), L"TForm1").empty());
    ASSERT_TRUE(DismissMessageBox(*box));
    EXPECT_EQ(tool.Wait(30s), 1);

    DeleteFileA(file.c_str());
    RemoveDirectoryA(folder.c_str());
    RemoveDirectoryA(appData.c_str());
}

}  // namespace
}  // namespace tokendev::testing
