// SPDX-License-Identifier: MIT
// tokeninit.exe's window over a virtual token, driven from this program: its layout and keyboard
// handling, and the exact message of every outcome of both buttons.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <variant>

#include "messages.h"
#include "password.h"
#include "password_settings.h"
#include "state_file.h"
#include "tool_driver.h"

namespace tokendev::testing {
namespace {

namespace messages = tool::messages;
using soft_token::StateFileToken;
using soft_token::TokenState;

std::wstring Text(std::string_view utf8) {
    return Widen(std::string(utf8));
}

// The tool started on one virtual token kept in a fresh state file, its window found.
class ToolWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "wine needs an X display (Xvfb) for windows";
        char temp[MAX_PATH];
        ASSERT_NE(GetTempPathA(MAX_PATH, temp), 0u);
        path_ = std::string(temp) + "tokeninit-" + std::to_string(GetCurrentProcessId()) + ".state";
        ASSERT_TRUE(token().Store(TokenState{}));
        environment_.emplace(L"TOKENDEV_VIRTUAL", Widen(path_).c_str());
        tool_.emplace(L"tokeninit.exe", L"");
        ASSERT_TRUE(tool_->started());
        ASSERT_TRUE(WaitUntil(kWindowLimit, [&] {
            const auto forms = WindowsOf(tool_->id(), L"TForm1");
            if (!forms.empty())
                form_ = forms.front();
            return form_ != nullptr;
        })) << "the window never showed";
        group_ = ChildWithText(form_, L"初始化");
        initialise_ = ChildWithText(form_, L"初始化加密锁");
        version_ = ChildWithText(form_, L"检查锁的版本");
        ASSERT_NE(group_, nullptr);
        ASSERT_NE(initialise_, nullptr);
        ASSERT_NE(version_, nullptr);
    }
    void TearDown() override {
        if (tool_ && form_ != nullptr)
            PostMessageW(form_, WM_CLOSE, 0, 0);
        tool_.reset();
        environment_.reset();
        DeleteFileA(path_.c_str());
        DeleteFileA((path_ + ".lock").c_str());
    }

    StateFileToken token() const { return StateFileToken(path_); }

    // The text of the one message box the last action showed; the box is dismissed.
    std::wstring TakeMessage() {
        const auto box = WaitForMessageBox(tool_->id(), 30s);
        if (!box)
            return L"<no message box>";
        const std::wstring text = MessageBoxText(*box);
        EXPECT_EQ(GetWindow(*box, GW_OWNER), form_) << "the box does not stand over the window";
        EXPECT_EQ(TextOf(*box), L"初始化工具") << "the box is not captioned as the tool";
        EXPECT_TRUE(DismissMessageBox(*box));
        EXPECT_FALSE(WaitForMessageBox(tool_->id(), kNoSecondBox).has_value())
            << "a second message box followed";
        return text;
    }

    std::string path_;
    std::optional<ScopedEnvironment> environment_;
    std::optional<ChildProcess> tool_;
    HWND form_ = nullptr;
    HWND group_ = nullptr;
    HWND initialise_ = nullptr;
    HWND version_ = nullptr;
};

TEST_F(ToolWindowTest, LayoutFocusKeysAndClose) {
    EXPECT_EQ(TextOf(form_), L"初始化工具");
    // Found by window class and caption, as the VCL names them.
    EXPECT_EQ(FindWindowW(L"TForm1", L"初始化工具"), form_);
    // Outer size as stored, centred on the screen.
    const RECT outer = PlacementOf(form_);
    EXPECT_EQ(outer.right - outer.left, 589);
    EXPECT_EQ(outer.bottom - outer.top, 182);
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 589) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 182) / 2);
    EXPECT_NE(GetWindowLongW(form_, GWL_STYLE) & WS_THICKFRAME, 0) << "a sizeable border";

    struct Expected {
        HWND window;
        HWND parent;
        RECT placement;  // left, top, right, bottom in the parent's client area
    };
    for (const auto& [window, parent, placement] : {
             Expected{group_, form_, {16, 16, 16 + 537, 16 + 81}},
             Expected{initialise_, group_, {152, 16, 152 + 193, 16 + 49}},
             Expected{version_, form_, {224, 104, 224 + 97, 104 + 33}},
         }) {
        SCOPED_TRACE(TextOf(window).size());
        EXPECT_EQ(GetAncestor(window, GA_PARENT), parent);
        const RECT r = PlacementOf(window);
        EXPECT_EQ(r.left, placement.left);
        EXPECT_EQ(r.top, placement.top);
        EXPECT_EQ(r.right, placement.right);
        EXPECT_EQ(r.bottom, placement.bottom);
    }
    EXPECT_EQ(GetWindowLongW(group_, GWL_STYLE) & BS_TYPEMASK, BS_GROUPBOX);

    // The first button in tab order has the focus; Tab walks Button17, Button1 and round.
    EXPECT_TRUE(WaitUntil(5s, [&] { return FocusOf(form_) == initialise_; }));
    PostMessageW(initialise_, WM_KEYDOWN, VK_TAB, 0);
    EXPECT_TRUE(WaitUntil(5s, [&] { return FocusOf(form_) == version_; }));
    PostMessageW(version_, WM_KEYDOWN, VK_TAB, 0);
    EXPECT_TRUE(WaitUntil(5s, [&] { return FocusOf(form_) == initialise_; }));

    // Enter on the focused button clicks it; the focus stays there after the message.
    PostMessageW(initialise_, WM_KEYDOWN, VK_RETURN, 0);
    EXPECT_EQ(TakeMessage(), Text(messages::kInitialised));
    EXPECT_TRUE(WaitUntil(5s, [&] { return FocusOf(form_) == initialise_; }));

    // Closing the window ends the program with exit code 0.
    PostMessageW(form_, WM_CLOSE, 0, 0);
    EXPECT_EQ(tool_->Wait(30s), 0);
}

struct ClickCase {
    const char* name;
    std::function<void(TokenState&)> token;  // the token's state before the click
    bool initialise;                         // Button17, else Button1
    std::string expected;
};

TEST_F(ToolWindowTest, EveryOutcomeShowsItsMessage) {
    const auto same = [](TokenState&) {};
    const ClickCase cases[] = {
        {"version 9", same, false, std::string(messages::kVersionPrefix) + "9"},
        {"version 0", [](TokenState& s) { s.version = 0; }, false,
         std::string(messages::kVersionPrefix) + "0"},
        {"version 255", [](TokenState& s) { s.version = 255; }, false,
         std::string(messages::kVersionPrefix) + "255"},
        {"below 9", [](TokenState& s) { s.version = 8; }, true,
         std::string(messages::kVersionTooOld)},
        {"reset refused", [](TokenState& s) { s.faults.refuseReset = true; }, true,
         std::string(messages::kResetFailed)},
        {"first write refused", [](TokenState& s) { s.faults.refuseWriteAt = 1; }, true,
         std::string(messages::kWritePasswordFailed)},
        {"ninth write refused", [](TokenState& s) { s.faults.refuseWriteAt = 9; }, true,
         std::string(messages::kReadPasswordFailed)},
        {"initialised", same, true, std::string(messages::kInitialised)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TokenState state;
        c.token(state);
        ASSERT_TRUE(token().Store(state));
        PostMessageW(c.initialise ? initialise_ : version_, BM_CLICK, 0, 0);
        EXPECT_EQ(TakeMessage(), Widen(c.expected));
    }

    // The last initialisation left the factory passwords in the token.
    const auto settings = settings::LoadPasswordSettings();
    ASSERT_TRUE(std::holds_alternative<settings::PasswordSettings>(settings));
    const auto& passwords = std::get<settings::PasswordSettings>(settings);
    const auto after = token().Load();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->WritePassword(), PasswordFromStrings(passwords.factoryWrite.first.c_str(),
                                                          passwords.factoryWrite.second.c_str()));
    EXPECT_EQ(after->ReadPassword(), PasswordFromStrings(passwords.factoryRead.first.c_str(),
                                                         passwords.factoryRead.second.c_str()));

    // A token that can no longer be read: both buttons say the version could not be had.
    { std::ofstream(path_, std::ios::binary | std::ios::trunc) << "unreadable\n"; }
    for (HWND button : {version_, initialise_}) {
        PostMessageW(button, BM_CLICK, 0, 0);
        EXPECT_EQ(TakeMessage(), Text(messages::kVersionFailed));
    }
}

}  // namespace
}  // namespace tokendev::testing
