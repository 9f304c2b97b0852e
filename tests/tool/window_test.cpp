// SPDX-License-Identifier: MIT
// The window as it was designed: controls, geometry, captions, placement, font, style, keyboard
// focus and keys.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QGroupBox>
#include <QScreen>
#include <QStyle>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <array>

#include "expected_texts.h"
#include "form1_resource.h"
#include "tool_fixture.h"

namespace tokendev::tool::testing {
namespace {

// The window as designed, in pixels at 96 dpi: each control's place inside its parent's client
// area, its size and caption; the form's outer size, frame included (its stored Left and Top give
// way to centring on the screen).
struct DesignedControl {
    const char* name;
    // Tested against the widget's parentWidget() name, so a control must sit directly inside that
    // parent and not deeper.
    const char* parent;  // empty for the form
    // For the form only the size is compared, against frameGeometry(), so its 878,216 is never
    // checked; for a control the whole rect is compared with geometry(), which is relative to the
    // parent.
    QRect geometry;
    const char* caption;
};

// The form comes first. The two buttons and the one group box listed here match the child counts
// the control test checks at its end.
const DesignedControl kDesigned[] = {
    {"Form1", "", QRect(878, 216, 589, 182), "初始化工具"},
    {"GroupBox3", "Form1", QRect(16, 16, 537, 81), "初始化"},
    {"Button17", "GroupBox3", QRect(152, 16, 193, 49), "初始化加密锁"},
    {"Button1", "Form1", QRect(224, 104, 97, 33), "检查锁的版本"},
};

// What the window cannot show on a machine without SimSun: the font asked for by both its names,
// and the centring that replaces the stored place.
TEST(Form1Resource, AsksForSimSunAt12PixelsAndToBeCentred) {
    const auto& resource = Form1Resource();
    EXPECT_EQ(resource.placement, ui::Placement::ScreenCenter);
    EXPECT_EQ(resource.font.pixelHeight, 12);
    // SimSun must lead the list, while 宋体 may stand anywhere in it.
    EXPECT_EQ(resource.font.families.front(), "SimSun");
    EXPECT_NE(std::find(resource.font.families.begin(), resource.font.families.end(), "宋体"),
              resource.font.families.end());
}

// Each test starts the tool with one attached token and its window shown; a null Window() stops
// the test in SetUp.
class WindowTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        token_ = MakeToken("token");
        AttachTokens({token_});
        StartTool();
        ASSERT_NE(Window(), nullptr);
    }
    // findChild searches every descendant, not only direct children, and returns nullptr when no
    // widget has the name.
    QWidget* Control(std::string_view name) const {
        return Window()->findChild<QWidget*>(QString::fromUtf8(name.data(), name.size()));
    }
    std::string token_;
};

TEST_F(WindowTest, EveryControlStandsWhereTheDesignPutsItWithItsCaption) {
    for (const DesignedControl& designed : kDesigned) {
        SCOPED_TRACE(designed.name);
        // An empty parent marks the form's own row.
        if (designed.parent[0] == '\0') {
            EXPECT_EQ(Window()->objectName().toStdString(), designed.name);
            // frameGeometry() includes the window manager's frame, as the design's outer size
            // does.
            EXPECT_EQ(Window()->frameGeometry().size(), designed.geometry.size());
            EXPECT_EQ(Window()->windowTitle().toStdString(), designed.caption);
            continue;
        }
        QWidget* widget = Control(designed.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName().toStdString(), designed.parent);
        // The exact rect in parent coordinates, e.g. 152,16 193x49 for Button17 inside GroupBox3.
        EXPECT_EQ(widget->geometry(), designed.geometry);
        EXPECT_TRUE(widget->isVisible());
        // A group box's caption is its title and a button's is its text; a widget of any other
        // type in the table fails here.
        if (auto* box = qobject_cast<QGroupBox*>(widget)) {
            EXPECT_EQ(box->title().toStdString(), designed.caption);
        } else {
            auto* button = qobject_cast<QPushButton*>(widget);
            ASSERT_NE(button, nullptr) << "neither a group box nor a button";
            EXPECT_EQ(button->text().toStdString(), designed.caption);
        }
    }
    EXPECT_NE(qobject_cast<QGroupBox*>(Control("GroupBox3")), nullptr);
    // Nothing but the designed controls.
    EXPECT_EQ(Window()->findChildren<QPushButton*>().size(), 2);
    EXPECT_EQ(Window()->findChildren<QGroupBox*>().size(), 1);
}

TEST_F(WindowTest, IsCentredOnTheScreen) {
    const QRect screen = Window()->screen()->geometry();
    const QRect frame = Window()->frameGeometry();
    // One pixel of slack either way for the rounding of halved sizes.
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
}

TEST_F(WindowTest, UsesASongFaceAt12PixelsEverywhereAndTheWindowsStyle) {
    EXPECT_EQ(QApplication::style()->name(), "windows");
    const QFont font = QApplication::font();
    EXPECT_EQ(font.pixelSize(), 12);
    ASSERT_FALSE(font.families().isEmpty());
    EXPECT_EQ(font.families().front(), "SimSun");
    // QFontInfo reports the font actually resolved, so this checks what the machine shows and not
    // only what was asked for.
    const QFontInfo shown(Button("Button17")->font());
    EXPECT_EQ(shown.pixelSize(), 12);
    // Passes with any installed family from the list, not only SimSun.
    EXPECT_TRUE(font.families().contains(shown.family()))
        << "no family of the list is installed; got " << shown.family().toStdString();

    // A message box must also use 12 pixels and appear over the main window.
    MessageCatcher catcher;
    QTest::mouseClick(Button("Button1"), Qt::LeftButton);
    ASSERT_EQ(catcher.messages().size(), 1u);
    EXPECT_EQ(catcher.messages()[0].view.fontPixelSize, 12);
    EXPECT_TRUE(catcher.messages()[0].overMainWindow);
}

TEST_F(WindowTest, Button17HoldsTheFocusAtStartAndTabMovesItToButton1AndBack) {
    // The focus is on Button17 before any key is pressed.
    EXPECT_EQ(QApplication::focusWidget(), Button("Button17"));
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Button1"));
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Button17"));
    // Backtab walks the same two-button cycle in reverse.
    PressKey(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Button1"));
}

// Enter and Space at start initialise; after Tab they check the version.
struct KeyCase {
    const char* name;
    Qt::Key key;
    bool tabFirst;
    // The text of the single box each press must bring up.
    std::string message;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyActivation : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyActivation, ActivatesTheFocusedButtonOnly) {
    // Tab moves the focus to Button1 first, so the key then activates that button.
    if (GetParam().tabFirst)
        PressKey(Qt::Key_Tab);
    // PressKey yields the texts of the boxes the key brought up: exactly one is expected.
    EXPECT_EQ(PressKey(GetParam().key), std::vector<std::string>{GetParam().message});
    // The focus comes back where it was once the box is gone, so the next key works too.
    EXPECT_EQ(QApplication::focusWidget(), Button(GetParam().tabFirst ? "Button1" : "Button17"));
    EXPECT_EQ(PressKey(GetParam().key), std::vector<std::string>{GetParam().message});
}

// After Tab the text ends in 9, the version this test expects from the token made in SetUp; only
// Space and Return are tried there.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyActivation,
    ::testing::Values(KeyCase{"SpaceAtStart", Qt::Key_Space, false, expected::kInitialised},
                      KeyCase{"ReturnAtStart", Qt::Key_Return, false, expected::kInitialised},
                      KeyCase{"EnterAtStart", Qt::Key_Enter, false, expected::kInitialised},
                      KeyCase{"SpaceAfterTab", Qt::Key_Space, true, expected::kVersionPrefix + "9"},
                      KeyCase{"ReturnAfterTab", Qt::Key_Return, true,
                              expected::kVersionPrefix + "9"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a user can see of the window: every control's place, caption, state.
std::vector<std::string> Snapshot(QWidget* window) {
    // The first line holds the title and the frame's place and size, then one line follows per
    // descendant widget in findChildren order, with an empty caption for types other than buttons
    // and group boxes.
    std::vector<std::string> lines;
    const QRect frame = window->frameGeometry();
    lines.push_back(window->windowTitle().toStdString() + " " + std::to_string(frame.x()) + "," +
                    std::to_string(frame.y()) + " " + std::to_string(frame.width()) + "x" +
                    std::to_string(frame.height()));
    // Every descendant is listed, so a widget that a click adds, hides or disables changes the
    // snapshot.
    for (QWidget* child : window->findChildren<QWidget*>()) {
        const QRect g = child->geometry();
        QString caption;
        if (auto* button = qobject_cast<QPushButton*>(child))
            caption = button->text();
        if (auto* box = qobject_cast<QGroupBox*>(child))
            caption = box->title();
        lines.push_back(child->objectName().toStdString() + " " + caption.toStdString() + " " +
                        std::to_string(g.x()) + "," + std::to_string(g.y()) + " " +
                        std::to_string(g.width()) + "x" + std::to_string(g.height()) +
                        (child->isVisible() ? " visible" : " hidden") +
                        (child->isEnabled() ? " enabled" : " disabled"));
    }
    return lines;
}

TEST_F(WindowTest, LooksTheSameAfterAnyNumberOfClicks) {
    const auto before = Snapshot(Window());
    // Three rounds of both buttons, each click bringing up exactly one box; the snapshot
    // afterwards, frame place included, must equal the one before.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Click("Button1").size(), 1u);
        EXPECT_EQ(Click("Button17").size(), 1u);
    }
    EXPECT_EQ(Snapshot(Window()), before);
}

TEST_F(WindowTest, ClosingTheWindowEndsTheRunWithExitCodeZero) {
    // The close is queued on a zero timer so that it runs inside the event loop Run starts.
    QTimer::singleShot(0, Window(), [this] { Window()->close(); });
    EXPECT_EQ(application_->Run(), 0);
    // Once the run has ended, ShowMainForm must return false.
    EXPECT_FALSE(application_->ShowMainForm()) << "the run ended as after Terminate";
}

}  // namespace
}  // namespace tokendev::tool::testing
