// SPDX-License-Identifier: MIT
// Every message box shows its whole text, wrapped where a Windows message box wraps (5/8 of the
// screen's work area, at most 640 pixels), with even margins and the tool's caption and font: the
// longest texts (the refusal of an old token, the no-token message, the settings reasons) and a
// short one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "expected_texts.h"
#include "token_actions.h"
#include "tool_fixture.h"

namespace tokendev::tool::testing {
namespace {

enum class Source {
    VersionCheck,     // Button1 on a version 9 token
    OldTokenRefused,  // Button17 on a version 8 token
    NoTokenAtStart,   // start-up without a token
    SettingsRefused,  // the settings file below, refused before the window
};

struct BoxCase {
    const char* name;
    Source source;
    std::string begins;         // the box's text begins with this
    const char* settings = "";  // the settings file's text, for SettingsRefused
    mode_t mode = 0600;         // and its mode
    bool wraps = false;         // longer than the wrap width: takes more lines than it has
};

void PrintTo(const BoxCase& c, std::ostream* out) {
    *out << c.name;
}

const std::string kBadSettings = "密码设置无效，程序未访问加密锁。\n";

const BoxCase kCases[] = {
    {"ShortVersionMessage", Source::VersionCheck, expected::kVersionPrefix + "9"},
    {"OldTokenRefusal", Source::OldTokenRefused, expected::kVersionTooOld},
    {"NoToken", Source::NoTokenAtStart, expected::kNoToken},
    {"SettingsOthersMayRead", Source::SettingsRefused, kBadSettings,
     "ResetWritePassword = 5B3E9C21 5B3E9C21\n", 0644, false},
    {"SettingsUnknownName", Source::SettingsRefused, kBadSettings,
     "FactoryWritePassword AB12CD34 AB12CD34 =\n", 0600, true},
    {"SettingsReadDiffersFromWrite", Source::SettingsRefused, kBadSettings,
     "FactoryWritePassword = 11111111 11111111\n", 0600, true},
};

class MessageBoxes : public ToolTest, public ::testing::WithParamInterface<BoxCase> {
  protected:
    // Brings the case's box the way a user does; returns the boxes seen.
    std::vector<CaughtMessage> Bring(const BoxCase& c) {
        switch (c.source) {
            case Source::VersionCheck:
            case Source::OldTokenRefused: {
                soft_token::TokenState state;
                state.version = c.source == Source::VersionCheck ? 9 : 8;
                AttachTokens({MakeToken("token", state)});
                StartTool();
                MessageCatcher catcher;
                QTest::mouseClick(Button(c.source == Source::VersionCheck ? "Button1" : "Button17"),
                                  Qt::LeftButton);
                QTest::qWait(30);
                return catcher.messages();
            }
            case Source::NoTokenAtStart:
                StartTool();
                return startupMessages_;
            case Source::SettingsRefused: {
                const auto folder = dir_.path() / "home" / "technician" / ".config" / "tokendev";
                std::filesystem::create_directories(folder);
                const std::string file = (folder / "settings").string();
                std::ofstream(file) << c.settings;
                ::chmod(file.c_str(), c.mode);
                const auto loaded = settings::LoadPasswordSettingsFrom(file);
                const auto* error = std::get_if<settings::SettingsError>(&loaded);
                if (error == nullptr) {
                    ADD_FAILURE() << "the settings were accepted";
                    return {};
                }
                StartApplication();
                return ShowStartupMessage(BadSettingsMessage(*error));
            }
        }
        return {};
    }
};

TEST_P(MessageBoxes, ShowTheWholeTextWrappedAtTheWindowsWidthWithTheToolsCaptionAndFont) {
    const BoxCase& c = GetParam();
    const auto boxes = Bring(c);
    ASSERT_EQ(boxes.size(), 1u);
    const MessageBoxView& view = boxes[0].view;
    const std::string text = view.text.toStdString();
    EXPECT_TRUE(text.starts_with(c.begins)) << text;
    EXPECT_EQ(text.find("AB12CD34"), std::string::npos) << "a password shown: " << text;

    EXPECT_TRUE(view.textWhole) << text << "\ndoes not fit its label of width " << view.textWidth;
    EXPECT_TRUE(view.onScreen);
    EXPECT_EQ(view.caption.toStdString(), "初始化工具");
    EXPECT_EQ(view.fontPixelSize, 12);
    EXPECT_EQ(view.fontFamily.toStdString(), "SimSun");

    const QRect workArea = QGuiApplication::primaryScreen()->availableGeometry();
    const int wrapWidth = std::min(workArea.width() * 5 / 8, 640);
    EXPECT_LE(view.textWidth, wrapWidth);
    const int ownLines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    if (c.wraps) {
        EXPECT_GT(view.textLines, ownLines) << "not wrapped: " << text;
    } else {
        EXPECT_EQ(view.textLines, ownLines) << "wrapped though it fits: " << text;
    }
    // The text stands as far from the right edge as from the left: long lines do not crowd it.
    EXPECT_GT(view.leftMargin, 0);
    EXPECT_EQ(view.rightMargin, view.leftMargin);
    // Sized to its text: a short message gets a small box, not one of the widest lines.
    if (c.source == Source::VersionCheck) {
        EXPECT_LT(view.boxWidth, wrapWidth / 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Texts, MessageBoxes, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::tool::testing
