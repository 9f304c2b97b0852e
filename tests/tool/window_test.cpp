// SPDX-License-Identifier: MIT
// The window as the form resource describes it: controls, geometry, captions, placement, font,
// style, keyboard focus and keys.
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

using ui::ControlDescription;
using ui::ControlKind;
using ui::Event;

// The window as designed, written out independently of the tool's resource.
const std::array<ControlDescription, 4> kDesigned = {{
    {"Form1", "TForm1", ControlKind::Form, "", 878, 216, 589, 182, "初始化工具", ui::kNoTabOrder,
     Event::OnCreate, "FormCreate"},
    {"GroupBox3", "TGroupBox", ControlKind::GroupBox, "Form1", 16, 16, 537, 81, "初始化", 0,
     Event::None, ""},
    {"Button17", "TButton", ControlKind::Button, "GroupBox3", 152, 16, 193, 49, "初始化加密锁", 0,
     Event::OnClick, "Button17Click"},
    {"Button1", "TButton", ControlKind::Button, "Form1", 224, 104, 97, 33, "检查锁的版本", 1,
     Event::OnClick, "Button1Click"},
}};

TEST(Form1Resource, HoldsTheDesignedControlsInOrder) {
    const auto& resource = Form1Resource();
    ASSERT_EQ(resource.controls.size(), kDesigned.size());
    for (std::size_t i = 0; i < kDesigned.size(); ++i) {
        EXPECT_EQ(resource.controls[i], kDesigned[i]) << "row " << i << " " << kDesigned[i].name;
    }
    EXPECT_EQ(resource.placement, ui::Placement::ScreenCenter);
    EXPECT_EQ(resource.font.pixelHeight, 12);
    EXPECT_EQ(resource.font.families.front(), "SimSun");
    EXPECT_NE(std::find(resource.font.families.begin(), resource.font.families.end(), "宋体"),
              resource.font.families.end());
}

class WindowTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        token_ = MakeToken("token");
        AttachTokens({token_});
        StartTool();
        ASSERT_NE(Window(), nullptr);
    }
    QWidget* Control(std::string_view name) const {
        return Window()->findChild<QWidget*>(QString::fromUtf8(name.data(), name.size()));
    }
    std::string token_;
};

TEST_F(WindowTest, EveryControlStandsWhereTheResourceSaysWithItsCaption) {
    for (const ControlDescription& row : Form1Resource().controls) {
        SCOPED_TRACE(std::string(row.name));
        if (row.kind == ControlKind::Form) {
            EXPECT_EQ(Window()->frameGeometry().size(), QSize(row.width, row.height));
            EXPECT_EQ(Window()->windowTitle().toStdString(), row.caption);
            continue;
        }
        QWidget* widget = Control(row.name);
        ASSERT_NE(widget, nullptr);
        EXPECT_EQ(widget->parentWidget()->objectName().toStdString(), row.parent);
        EXPECT_EQ(widget->geometry(), QRect(row.left, row.top, row.width, row.height));
        EXPECT_TRUE(widget->isVisible());
        if (row.kind == ControlKind::GroupBox) {
            auto* box = qobject_cast<QGroupBox*>(widget);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->title().toStdString(), row.caption);
        } else {
            auto* button = qobject_cast<QPushButton*>(widget);
            ASSERT_NE(button, nullptr);
            EXPECT_EQ(button->text().toStdString(), row.caption);
        }
    }
    // Nothing but the described controls.
    EXPECT_EQ(Window()->findChildren<QPushButton*>().size(), 2);
    EXPECT_EQ(Window()->findChildren<QGroupBox*>().size(), 1);
}

TEST_F(WindowTest, IsCentredOnTheScreen) {
    const QRect screen = Window()->screen()->geometry();
    const QRect frame = Window()->frameGeometry();
    EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
    EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
}

TEST_F(WindowTest, UsesASongFaceAt12PixelsEverywhereAndTheWindowsStyle) {
    EXPECT_EQ(QApplication::style()->name(), "windows");
    const QFont font = QApplication::font();
    EXPECT_EQ(font.pixelSize(), 12);
    ASSERT_FALSE(font.families().isEmpty());
    EXPECT_EQ(font.families().front(), "SimSun");
    const QFontInfo shown(Button("Button17")->font());
    EXPECT_EQ(shown.pixelSize(), 12);
    EXPECT_TRUE(font.families().contains(shown.family()))
        << "no family of the list is installed; got " << shown.family().toStdString();

    MessageCatcher catcher;
    QTest::mouseClick(Button("Button1"), Qt::LeftButton);
    ASSERT_EQ(catcher.messages().size(), 1u);
    EXPECT_EQ(catcher.messages()[0].view.fontPixelSize, 12);
    EXPECT_TRUE(catcher.messages()[0].overMainWindow);
}

TEST_F(WindowTest, Button17HoldsTheFocusAtStartAndTabMovesItToButton1AndBack) {
    EXPECT_EQ(QApplication::focusWidget(), Button("Button17"));
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Button1"));
    PressKey(Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Button17"));
    PressKey(Qt::Key_Backtab);
    EXPECT_EQ(QApplication::focusWidget(), Button("Button1"));
}

// Enter and Space at start initialise; after Tab they check the version.
struct KeyCase {
    const char* name;
    Qt::Key key;
    bool tabFirst;
    std::string message;
};

void PrintTo(const KeyCase& c, std::ostream* out) {
    *out << c.name;
}

class KeyActivation : public WindowTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(KeyActivation, ActivatesTheFocusedButtonOnly) {
    if (GetParam().tabFirst)
        PressKey(Qt::Key_Tab);
    EXPECT_EQ(PressKey(GetParam().key), std::vector<std::string>{GetParam().message});
    // The focus comes back where it was once the box is gone, so the next key works too.
    EXPECT_EQ(QApplication::focusWidget(), Button(GetParam().tabFirst ? "Button1" : "Button17"));
    EXPECT_EQ(PressKey(GetParam().key), std::vector<std::string>{GetParam().message});
}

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
    std::vector<std::string> lines;
    const QRect frame = window->frameGeometry();
    lines.push_back(window->windowTitle().toStdString() + " " + std::to_string(frame.x()) + "," +
                    std::to_string(frame.y()) + " " + std::to_string(frame.width()) + "x" +
                    std::to_string(frame.height()));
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
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Click("Button1").size(), 1u);
        EXPECT_EQ(Click("Button17").size(), 1u);
    }
    EXPECT_EQ(Snapshot(Window()), before);
}

TEST_F(WindowTest, ClosingTheWindowEndsTheRunWithExitCodeZero) {
    QTimer::singleShot(0, Window(), [this] { Window()->close(); });
    EXPECT_EQ(application_->Run(), 0);
    EXPECT_FALSE(application_->ShowMainForm()) << "the run ended as after Terminate";
}

}  // namespace
}  // namespace tokendev::tool::testing
