// SPDX-License-Identifier: MIT
// The window on a real X display under a window manager (Xvfb and openbox): its framed outer
// size and place at start, and maximise and restore, by the window manager's request and by a
// double click on the title bar, as a user does them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <functional>
#include <sstream>

#include "tool_fixture.h"
#include "virtual_desktop.h"

namespace tokendev::tool::testing {
namespace {

constexpr int kLimitMs = 10000;
// How long a settled window is watched for a change that must not come.
constexpr int kSettleMs = 400;

std::string Describe(const QRect& r) {
    std::ostringstream out;
    out << r.width() << "x" << r.height() << "+" << r.x() << "+" << r.y();
    return out.str();
}

class DesktopTest : public ToolTest {
  protected:
    void SetUp() override {
        const VirtualDesktop* desktop = SuiteDesktop();
        ASSERT_NE(desktop, nullptr);
        if (!desktop->unavailable().empty())
            GTEST_SKIP() << desktop->unavailable();
        ASSERT_TRUE(desktop->running()) << desktop->error();
        ASSERT_EQ(QGuiApplication::platformName(), "xcb");

        ToolTest::SetUp();
        AttachTokens({MakeToken("token")});
        StartTool();
        ASSERT_NE(Window(), nullptr);
        // The window manager puts its frame round the window after it is mapped.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] {
                const QWindow* handle = Window()->windowHandle();
                return handle != nullptr && !handle->frameMargins().isNull() &&
                       Frame().size() == QSize(589, 182);
            },
            kLimitMs))
            << "no frame of 589x182: " << Describe(Frame());
        QTest::qWait(kSettleMs);
    }

    // The frame as the window system has it now: QWidget keeps the frame it knew at the last
    // move or resize, and a window manager may change its frame (a maximised window's loses its
    // border) after that.
    QRect Frame() const { return Window()->windowHandle()->frameGeometry(); }
};

TEST_F(DesktopTest, TheFramedWindowHasItsStoredOuterSizeCentredOnTheScreen) {
    const QRect screen = Window()->screen()->geometry();
    EXPECT_EQ(Frame().size(), QSize(589, 182));
    EXPECT_LE(std::abs(Frame().center().x() - screen.center().x()), 1) << Describe(Frame());
    EXPECT_LE(std::abs(Frame().center().y() - screen.center().y()), 1) << Describe(Frame());
    EXPECT_GT(Window()->geometry().top(), Frame().top()) << "no title bar above the client area";
}

// A double click in the middle of the title bar, as real pointer input (XTEST).
void DoubleClickTitleBar(QWidget* window) {
    const QRect frame = window->windowHandle()->frameGeometry();
    const QRect client = window->geometry();
    const QPoint target(frame.center().x(), frame.top() + (client.top() - frame.top()) / 2);
    const int code =
        QProcess::execute(QString::fromStdString(FindProgram("xdotool")),
                          {"mousemove", QString::number(target.x()), QString::number(target.y()),
                           "sleep", "0.2", "click", "--repeat", "2", "--delay", "80", "1"});
    EXPECT_EQ(code, 0) << "xdotool failed";
}

struct MaximiseCase {
    const char* name;
    const char* needs;  // a program the case needs beyond the desktop, or nullptr
    std::function<void(QWidget*)> maximise;
    std::function<void(QWidget*)> restore;
};

void PrintTo(const MaximiseCase& c, std::ostream* out) {
    *out << c.name;
}

class Maximise : public DesktopTest, public ::testing::WithParamInterface<MaximiseCase> {};

TEST_P(Maximise, FillsTheScreenAndComesBackTo589x182WhereItWas) {
    if (GetParam().needs != nullptr && FindProgram(GetParam().needs).empty())
        GTEST_SKIP() << GetParam().needs << " is not installed (scripts/deps/qt.list)";
    const QRect before = Frame();
    const QRect available = Window()->screen()->availableGeometry();

    GetParam().maximise(Window());
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Window()->isMaximized() && Frame().size() == available.size(); }, kLimitMs))
        << "not maximised: " << Describe(Frame()) << " on " << Describe(available);
    // Nothing of the tool's own undoes the maximising.
    QTest::qWait(kSettleMs);
    EXPECT_TRUE(Window()->isMaximized());
    EXPECT_EQ(Frame(), available) << Describe(Frame());

    GetParam().restore(Window());
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return !Window()->isMaximized() && Frame() == before; }, kLimitMs))
        << "restored to " << Describe(Frame()) << ", was " << Describe(before);
    QTest::qWait(kSettleMs);
    EXPECT_EQ(Frame(), before) << Describe(Frame());
    EXPECT_FALSE(Window()->isMaximized());
}

INSTANTIATE_TEST_SUITE_P(Ways, Maximise,
                         ::testing::Values(MaximiseCase{"WindowManagerRequest", nullptr,
                                                        [](QWidget* w) { w->showMaximized(); },
                                                        [](QWidget* w) { w->showNormal(); }},
                                           MaximiseCase{"TitleBarDoubleClick", "xdotool",
                                                        DoubleClickTitleBar, DoubleClickTitleBar}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tokendev::tool::testing
