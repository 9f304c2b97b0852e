// SPDX-License-Identifier: MIT
#include "tool_fixture.h"

#include <stdlib.h>
#include <QApplication>
#include <QTest>
#include <cstdlib>
#include <system_error>

#include "backend.h"
#include "form1_resource.h"

namespace tokendev::tool::testing {

// The poll timer checks every 5 ms for a modal message box. The single-shot guard fires after 20
// s: it records a failure for every message box still visible among the top-level widgets and
// closes it with Ok, so one stuck box cannot hang the run. Qt timers fire only while an event loop
// runs, such as QTest waits or a modal box's own loop.
MessageCatcher::MessageCatcher() {
    QObject::connect(&poll_, &QTimer::timeout, [this] { Poll(); });
    poll_.start(5);
    guard_.setSingleShot(true);
    QObject::connect(&guard_, &QTimer::timeout, [] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (auto* box = qobject_cast<QMessageBox*>(widget);
                box != nullptr && box->isVisible()) {
                ADD_FAILURE() << "a message box stayed open: " << box->text().toStdString();
                box->done(QMessageBox::Ok);
            }
        }
    });
    guard_.start(20000);
}

MessageCatcher::~MessageCatcher() = default;

std::vector<std::string> MessageCatcher::texts() const {
    std::vector<std::string> texts;
    for (const auto& message : messages_)
        texts.push_back(message.text);
    return texts;
}

// Only the active modal widget is examined. A visible box is recorded with its text, whether its
// parent is the widget named "Form1", and its view. Clicking Ok then closes it, so the code that
// opened it can carry on.
void MessageCatcher::Poll() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr || !box->isVisible())
        return;
    CaughtMessage message;
    message.text = box->text().toStdString();
    const QWidget* parent = box->parentWidget();
    message.overMainWindow = parent != nullptr && parent->objectName() == "Form1";
    message.view = ViewOf(*box);
    messages_.push_back(std::move(message));
    box->button(QMessageBox::Ok)->click();
}

// AttachTokens({}) sets TOKENDEV_VIRTUAL to an empty string rather than unsetting it, so no token
// is listed.
void ToolTest::SetUp() {
    // Every test starts with no token and no path left from an earlier test.
    AttachTokens({});
    std::fill(std::begin(SharedDevicePath), std::end(SharedDevicePath), '\0');
}

// The global Form1 is set to null only after the application is destroyed, so no later test sees a
// pointer from this run.
void ToolTest::TearDown() {
    application_.reset();
    Form1 = nullptr;
    ::unsetenv("TOKENDEV_VIRTUAL");
}

std::string ToolTest::MakeToken(const std::string& name, const soft_token::TokenState& state) {
    const std::string path = (dir_.path() / (name + ".state")).string();
    StoreToken(path, state);
    return path;
}

// Paths are joined with ':' and no leading separator. For example, {"/t/a.state", "/t/b.state"}
// becomes "/t/a.state:/t/b.state", and an empty list gives "". The third setenv argument, 1,
// overwrites any earlier value.
void ToolTest::AttachTokens(const std::vector<std::string>& paths) {
    std::string list;
    for (const auto& path : paths)
        list += (list.empty() ? "" : ":") + path;
    ::setenv("TOKENDEV_VIRTUAL", list.c_str(), 1);
}

// On a load failure, a non-fatal failure is recorded and a default TokenState is returned, so the
// caller's own expectations still run.
soft_token::TokenState ToolTest::LoadToken(const std::string& path) {
    const auto state = soft_token::StateFileToken(path).Load();
    if (!state) {
        ADD_FAILURE() << "cannot load " << path;
        return {};
    }
    return *state;
}

// ASSERT_TRUE in a void helper returns from this helper only, not from the calling test.
void ToolTest::StoreToken(const std::string& path, const soft_token::TokenState& state) {
    ASSERT_TRUE(soft_token::StateFileToken(path).Store(state)) << path;
}

void ToolTest::StartApplication() {
    // These are static so they stay valid for the whole life of the application built from them.
    static int argc = 1;
    static char name[] = "tokeninit";
    static char* argv[] = {name, nullptr};
    application_ = std::make_unique<ui::Application>(ui::MakeWindowBackend(argc, argv));
    application_->Initialize();
    application_->UseLookOf(Form1Resource());
}

// The catcher is alive while ShowMessage runs, so the box it opens is recorded and closed by the
// poll.
std::vector<CaughtMessage> ToolTest::ShowStartupMessage(const std::string& text) {
    MessageCatcher catcher;
    application_->ShowMessage(text);
    return catcher.messages();
}

// The catcher's scope ends before the main form is shown, so startupMessages_ holds only what
// CreateForm brought up. The window waits run only when ShowMainForm reports true.
void ToolTest::StartTool(const settings::PasswordSettings& passwords) {
    StartApplication();
    {
        MessageCatcher catcher;
        application_->CreateForm(Form1, passwords);
        startupMessages_ = catcher.messages();
    }
    if (application_->ShowMainForm()) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(Window()));
        ASSERT_TRUE(QTest::qWaitForWindowActive(Window()));
    }
}

// Returns nullptr when no top-level widget is named "Form1", for example when start-up ended
// before showing it.
QWidget* ToolTest::Window() const {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->objectName() == "Form1")
            return widget;
    }
    return nullptr;
}

QPushButton* ToolTest::Button(const char* name) const {
    QWidget* window = Window();
    return window == nullptr ? nullptr : window->findChild<QPushButton*>(name);
}

// An unknown button name records a failure and returns no texts, so the caller's comparison fails
// as well.
std::vector<std::string> ToolTest::Click(const char* button) {
    QPushButton* target = Button(button);
    if (target == nullptr) {
        ADD_FAILURE() << "no button " << button;
        return {};
    }
    MessageCatcher catcher;
    QTest::mouseClick(target, Qt::LeftButton);
    QTest::qWait(30);
    return catcher.texts();
}

std::vector<std::string> ToolTest::PressKey(Qt::Key key) {
    MessageCatcher catcher;
    QTest::keyClick(Window()->windowHandle(), key);
    QTest::qWait(30);
    return catcher.texts();
}

}  // namespace tokendev::tool::testing
