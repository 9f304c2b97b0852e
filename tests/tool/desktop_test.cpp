// SPDX-License-Identifier: MIT
// The window on a real X display under a window manager (Xvfb and openbox): its framed outer
// size and place at start, and maximise and restore, by the window manager's request and by a
// double click on the title bar, as a user does them.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>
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

// What xwininfo says of a window's client area, in the display's pixels ("Width: 587").
QSize ClientSizeOnDisplay(const QString& window) {
    QProcess xwininfo;
    xwininfo.start(QString::fromStdString(FindProgram("xwininfo")), {"-id", window});
    if (!xwininfo.waitForFinished(kLimitMs) || xwininfo.exitCode() != 0)
        return {};
    QSize size;
    for (const QString& line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split('\n')) {
        const QString field = line.trimmed();
        if (field.startsWith("Width: "))
            size.setWidth(field.mid(7).toInt());
        if (field.startsWith("Height: "))
            size.setHeight(field.mid(8).toInt());
    }
    return size;
}

// At scale 2 (Qt's own factor, unknown to the window manager, whose frame stays as it is) the
// client area and the controls in it are twice what they are at scale 1: no empty strip below
// the buttons. The real program, as a user starts it with QT_SCALE_FACTOR=2.
TEST_F(DesktopTest, AtScaleTwoTheClientAreaIsTwiceThatAtScaleOne) {
    for (const char* program : {"xdotool", "xwininfo"}) {
        if (FindProgram(program).empty())
            GTEST_SKIP() << program << " is not installed (scripts/deps/qt.list)";
    }
    const QSize atOne = Window()->geometry().size();  // at scale 1 Qt's pixels are the display's
    ASSERT_EQ(atOne, QSize(589, 182).shrunkBy(Window()->windowHandle()->frameMargins()));

    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_SCALE_FACTOR", "2");
    tool.setProcessEnvironment(env);
    tool.start(TOKENINIT_PATH, {});
    ASSERT_TRUE(tool.waitForStarted(kLimitMs));
    // The program's window, once the window manager has framed it and the program has sized it.
    QString window;
    QSize client;
    const bool settled = QTest::qWaitFor(
        [&] {
            if (window.isEmpty()) {
                QProcess search;
                search.start(QString::fromStdString(FindProgram("xdotool")),
                             {"search", "--all", "--onlyvisible", "--pid",
                              QString::number(tool.processId()), "--name", "^初始化工具$"});
                search.waitForFinished(kLimitMs);
                window = QString::fromUtf8(search.readAllStandardOutput()).section('\n', 0, 0);
                return false;
            }
            const QSize before = client;
            QTest::qWait(kSettleMs);
            client = ClientSizeOnDisplay(window);
            return client.isValid() && client == before;
        },
        kLimitMs);
    tool.terminate();
    tool.waitForFinished(kLimitMs);
    ASSERT_FALSE(window.isEmpty()) << "the program's window did not appear";
    ASSERT_TRUE(settled) << "the window's size did not settle: " << client.width() << "x"
                         << client.height();

    // Qt gives the frame in its own pixels, rounded per side: two of them each way may be lost.
    const QSize twice = atOne * 2;
    EXPECT_LE(std::abs(client.width() - twice.width()), 4)
        << client.width() << " for " << twice.width();
    EXPECT_LE(std::abs(client.height() - twice.height()), 4)
        << client.height() << " for " << twice.height() << ": an empty strip below the buttons";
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

// What xprop says of a window's properties, one "NAME(TYPE) = value" or "NAME(TYPE):" line
// each, the lines of WM_NORMAL_HINTS following their own.
QString WindowProperties(WId window, const QStringList& names) {
    QProcess xprop;
    xprop.start(QString::fromStdString(FindProgram("xprop")),
                QStringList{"-id", QString::number(window)} + names);
    if (!xprop.waitForFinished(kLimitMs) || xprop.exitCode() != 0)
        return {};
    return QString::fromUtf8(xprop.readAllStandardOutput());
}

// The numbers of a property such as "_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x3, 0x26, 0x1e, 0x0".
std::vector<unsigned long> Numbers(const QString& properties, const QString& name) {
    std::vector<unsigned long> numbers;
    for (const QString& line : properties.split('\n')) {
        if (!line.startsWith(name + "("))
            continue;
        for (const QString& field : line.section(" = ", 1).split(", "))
            numbers.push_back(field.trimmed().toULong(nullptr, 0));
    }
    return numbers;
}

// "program specified minimum size: 220 by 71" and its maximum, as "220x71".
QString SizeHint(const QString& properties, const QString& which) {
    for (const QString& line : properties.split('\n')) {
        const QString key = "program specified " + which + " size: ";
        if (line.trimmed().startsWith(key))
            return line.trimmed().mid(key.size()).replace(" by ", "x");
    }
    return {};
}

// A message box is a fixed modal dialog over the window, as on Windows: its hints ask for no
// minimise and no maximise, and its size is fixed, so the window manager offers neither
// maximising nor resizing. (Openbox still draws its iconify and maximise buttons on every dialog:
// it lets no hint remove them, and iconifying a modal box takes the tool's window with it.
// Metacity, xfwm4, IceWM and Fluxbox draw neither.) The tool's own window keeps the usual border
// icons.
TEST_F(DesktopTest, MessageBoxesAskTheWindowManagerForAFixedModalDialog) {
    if (FindProgram("xprop").empty())
        GTEST_SKIP() << "xprop is not installed (scripts/deps/qt.list)";
    const WId main = Window()->winId();
    const QString mainActions = WindowProperties(main, {"_NET_WM_ALLOWED_ACTIONS"});
    for (const char* action :
         {"_NET_WM_ACTION_MINIMIZE", "_NET_WM_ACTION_MAXIMIZE_VERT", "_NET_WM_ACTION_RESIZE"}) {
        EXPECT_TRUE(mainActions.contains(action)) << "the window lost " << action;
    }

    QString box;
    bool managed = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (shown == nullptr || !shown->isVisible())
            return;
        // Once the window manager has taken the box, it has said what it allows.
        box = WindowProperties(shown->winId(),
                               {"_NET_WM_ALLOWED_ACTIONS", "_NET_WM_WINDOW_TYPE", "_NET_WM_STATE",
                                "WM_TRANSIENT_FOR", "_MOTIF_WM_HINTS", "WM_NORMAL_HINTS"});
        managed = box.contains("_NET_WM_ALLOWED_ACTIONS(ATOM) =");
        if (managed)
            shown->done(QMessageBox::Ok);
    });
    poll.start(50);
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, [] {
        if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
            shown->done(QMessageBox::Ok);
    });
    guard.start(kLimitMs);
    QTest::mouseClick(Button("Button1"), Qt::LeftButton);
    poll.stop();
    ASSERT_TRUE(managed) << "the window manager did not take the box:\n" << box.toStdString();

    const std::string seen = box.toStdString();
    EXPECT_TRUE(box.contains("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DIALOG")) << seen;
    EXPECT_TRUE(box.contains("_NET_WM_STATE_MODAL")) << seen;
    EXPECT_TRUE(box.contains("WM_TRANSIENT_FOR(WINDOW): window id # ")) << seen;
    const auto motif = Numbers(box, "_MOTIF_WM_HINTS");
    ASSERT_GE(motif.size(), 3u) << seen;
    constexpr unsigned long kFunctionsAndDecorations = 0x3;
    constexpr unsigned long kMinimise = 0x8, kMaximise = 0x10;               // functions
    constexpr unsigned long kMinimiseButton = 0x20, kMaximiseButton = 0x40;  // decorations
    EXPECT_EQ(motif[0] & kFunctionsAndDecorations, kFunctionsAndDecorations) << seen;
    EXPECT_EQ(motif[1] & (1 | kMinimise | kMaximise), 0u) << "minimise or maximise asked: " << seen;
    EXPECT_EQ(motif[2] & (1 | kMinimiseButton | kMaximiseButton), 0u) << seen;
    EXPECT_FALSE(SizeHint(box, "minimum").isEmpty()) << seen;
    EXPECT_EQ(SizeHint(box, "minimum"), SizeHint(box, "maximum")) << "not fixed in size: " << seen;
    for (const char* action : {"_NET_WM_ACTION_MAXIMIZE_HORZ", "_NET_WM_ACTION_MAXIMIZE_VERT",
                               "_NET_WM_ACTION_RESIZE"}) {
        EXPECT_FALSE(box.contains(action)) << "the box offers " << action << ": " << seen;
    }
}

}  // namespace
}  // namespace tokendev::tool::testing
