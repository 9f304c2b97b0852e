// SPDX-License-Identifier: MIT
// The window layer on Qt 6 Widgets: a QWidget per form, QGroupBox and QPushButton per control, a
// QMessageBox per message. Every widget's objectName is its component name.
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "../backend.h"

namespace tokendev::ui {
namespace {

QString ToQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Child widgets belong to their Qt parent, which deletes them with itself.
template <class Widget, class... Args>
Widget* MakeChild(Args&&... args) {
    return new Widget(std::forward<Args>(args)...);
}

// What a user is told when tokeninit cannot open its window, after "no display: ".
constexpr std::string_view kNeedsADesktop =
    "tokeninit needs a graphical session (on a text console, \"tokenctl init\" initialises the "
    "token)";

[[noreturn]] void LeaveWithoutDisplay(const std::string& reason, int exitCode) {
    const std::string line = "no display: " + reason + "; " + std::string(kNeedsADesktop) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    // Nothing of Qt is usable (or even finished); end without running its destructors.
    std::_Exit(exitCode);
}

bool IsSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// Why Qt could not reach a window system, told before it tries: it would abort (SIGABRT) with a
// page about reinstalling the application. Only the plain case is judged here, no platform chosen
// (QT_QPA_PLATFORM, -platform) and no display named; whatever else fails is caught as Qt starts.
std::optional<std::string> MissingDisplay(int argc, char** argv) {
    if (IsSet("QT_QPA_PLATFORM") || IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"))
        return std::nullopt;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "-platform" || std::string_view(argv[i]) == "--platform")
            return std::nullopt;
    }
    return "neither DISPLAY nor WAYLAND_DISPLAY is set";
}

// While alive, Qt's fatal error at start (its platform plugin could not be started, e.g. a
// display that does not answer) ends the program the way LeaveWithoutDisplay does, naming what
// Qt said first; the other messages Qt gives meanwhile are held and passed on once it started.
// Qt's message handler is a plain function without a context, hence the one static pointer, set
// only for the duration of QApplication's construction.
class PlatformStartWatch {
  public:
    explicit PlatformStartWatch(int exitCode)
        : previous_(qInstallMessageHandler(&Handle)), exitCode_(exitCode) {
        active_ = this;
    }
    ~PlatformStartWatch() {
        qInstallMessageHandler(previous_);
        active_ = nullptr;
        for (const Held& message : held_) {
            const QMessageLogContext context(nullptr, 0, nullptr, message.category.constData());
            qt_message_output(message.type, context, message.text);
        }
    }
    PlatformStartWatch(const PlatformStartWatch&) = delete;
    PlatformStartWatch& operator=(const PlatformStartWatch&) = delete;

  private:
    struct Held {
        QtMsgType type;
        QByteArray category;
        QString text;
    };

    static void Handle(QtMsgType type, const QMessageLogContext& context, const QString& text) {
        if (type == QtFatalMsg) {
            QString first = active_ != nullptr && !active_->held_.empty()
                                ? active_->held_.front().text
                                : QStringLiteral("the window system could not be started");
            first.replace('\n', ' ');
            LeaveWithoutDisplay(first.trimmed().toStdString(),
                                active_ != nullptr ? active_->exitCode_ : kNoDisplayExitCode);
        }
        if (active_ != nullptr)
            active_->held_.push_back({type, QByteArray(context.category), text});
    }

    static inline PlatformStartWatch* active_ = nullptr;
    QtMessageHandler previous_;
    int exitCode_;
    std::vector<Held> held_;
};

// Message boxes wrap their text as Windows' do: at 5/8 of the screen's work area (the rule of
// the Windows versions this tool comes from), here at most 640 pixels, 5/8 of a 1024-pixel
// screen, so that lines stay readable on wide screens.
constexpr int kMessageTextFraction[2] = {5, 8};
constexpr int kMaxMessageTextWidth = 640;
// Room beside a box's caption for the title bar's icon, its three buttons and the window
// manager's (often bold, larger) title font: a short message's box still shows its caption.
constexpr int kTitleBarAllowance = 160;

// The width a message box gives its text: the text's widest line when it fits the limit, else
// the limit, wider only by a word longer than it (which is never cut), up to the work area.
int MessageTextWidth(const QFontMetrics& metrics, const QString& text, const QRect& workArea) {
    const int limit = std::min(workArea.width() * kMessageTextFraction[0] / kMessageTextFraction[1],
                               kMaxMessageTextWidth);
    const int widestLine = metrics.size(0, text).width();
    const int width = std::min(widestLine, limit);
    const int wrapped =
        metrics.boundingRect(QRect(0, 0, width, QWIDGETSIZE_MAX), Qt::TextWordWrap, text).width();
    return std::min(std::max(width, wrapped), workArea.width());
}

// The window hints of a message box: a dialog whose title bar offers closing alone (closing is
// the same as pressing OK), fixed in size.
constexpr Qt::WindowFlags kMessageBoxFlags = Qt::Dialog | Qt::CustomizeWindowHint |
                                             Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                             Qt::MSWindowsFixedSizeDialogHint;

// A QMessageBox sized to its whole text, wrapped: Qt's own box gives a long text less room than
// it needs once anything fixes the label's width, and wraps at its own limits.
class MessageBox final : public QMessageBox {
  public:
    using QMessageBox::QMessageBox;

  protected:
    void showEvent(QShowEvent* event) override {
        QMessageBox::showEvent(event);
        FitToText();
    }
    bool event(QEvent* event) override {
        const bool handled = QMessageBox::event(event);
        // QMessageBox sizes itself again on a layout request; the text's size comes last.
        if (event->type() == QEvent::LayoutRequest && isVisible())
            FitToText();
        return handled;
    }

  private:
    void FitToText() {
        auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
        if (label == nullptr || layout() == nullptr)
            return;
        const QFontMetrics metrics = label->fontMetrics();
        label->setWordWrap(true);
        label->setMinimumWidth(
            MessageTextWidth(metrics, label->text(), screen()->availableGeometry()));
        layout()->activate();
        // QMessageBox indents its text with a spacer on the left only, so long lines would run
        // almost to the right edge: the same room on the right gives it even margins.
        const QMargins margins = layout()->contentsMargins();
        const int indent = label->geometry().left();
        if (indent > margins.right()) {
            layout()->setContentsMargins(margins.left(), margins.top(), indent, margins.bottom());
            layout()->activate();
        }
        const int width = std::max(layout()->totalMinimumSize().width(),
                                   metrics.horizontalAdvance(windowTitle()) + kTitleBarAllowance);
        setFixedSize(width, layout()->totalHeightForWidth(width));
        QCoreApplication::removePostedEvents(this, QEvent::LayoutRequest);
    }
};

// The top-level window of a form: reports closing, and keeps the outer size once the window
// manager's frame is known (Qt sizes only the client area).
class FormWindow final : public QWidget {
  public:
    std::function<void()> onClose;
    std::function<void()> onFrameKnown;

  protected:
    void closeEvent(QCloseEvent* event) override {
        QWidget::closeEvent(event);
        if (event->isAccepted() && onClose)
            onClose();
    }
    bool event(QEvent* event) override {
        const bool handled = QWidget::event(event);
        // A window manager adds its frame after the window is mapped, and says so by moving it.
        if ((event->type() == QEvent::Move || event->type() == QEvent::Show) && onFrameKnown) {
            onFrameKnown();
        }
        return handled;
    }
};

class QtForm final : public NativeForm {
  public:
    QtForm(const FormDescription& description, FormEvents& events)
        : description_(description), window_(std::make_unique<FormWindow>()) {
        const ControlDescription& form = description.Form();
        window_->setObjectName(ToQString(form.name));
        window_->setWindowTitle(ToQString(form.caption));
        window_->resize(form.width, form.height);
        window_->onClose = [&events] { events.OnClose(); };
        window_->onFrameKnown = [this] { FrameKnown(); };

        std::map<std::string_view, QWidget*> widgets{{form.name, window_.get()}};
        for (const ControlDescription& control : description.controls) {
            if (control.kind == ControlKind::Form)
                continue;
            const auto parent = widgets.find(control.parent);
            if (parent == widgets.end()) {
                throw std::logic_error("form resource: " + std::string(control.name) +
                                       " comes before its parent");
            }
            QWidget* widget = nullptr;
            if (control.kind == ControlKind::GroupBox) {
                widget = MakeChild<QGroupBox>(ToQString(control.caption), parent->second);
            } else {
                auto* button = MakeChild<QPushButton>(ToQString(control.caption), parent->second);
                // A focused button takes Enter as well as Space, as on Windows.
                button->setAutoDefault(true);
                button->setFocusPolicy(Qt::StrongFocus);
                QObject::connect(button, &QPushButton::clicked, window_.get(),
                                 [&events, &control] { events.OnClick(control); });
                widget = button;
            }
            widget->setObjectName(ToQString(control.name));
            widget->setGeometry(control.left, control.top, control.width, control.height);
            widgets.emplace(control.name, widget);
        }

        const auto sequence = description.TabSequence();
        for (std::size_t i = 0; i < sequence.size(); ++i) {
            tabStops_.push_back(widgets.at(sequence[i]->name));
            if (i > 0)
                QWidget::setTabOrder(tabStops_[i - 1], tabStops_[i]);
        }
    }

    void Show() override {
        // The stored size and place are the first show's; afterwards the window is the user's
        // to move, resize, maximise and restore.
        const bool first = !shown_;
        shown_ = true;
        if (first)
            Place();
        window_->show();
        if (first) {
            Place();
            placing_ = true;
        }
        // Nothing activates a window on a display without a window manager (or offscreen).
        window_->activateWindow();
        window_->raise();
        if (!tabStops_.empty())
            tabStops_.front()->setFocus(Qt::TabFocusReason);
    }

    bool IsVisible() const override { return window_->isVisible(); }

    QWidget* window() const { return window_.get(); }

  private:
    // A window manager adds its frame after the window is mapped: the first frame known brings
    // the outer size to the stored one. Once that is done, or once the window is maximised or
    // the like before it, frames are the window manager's business (a maximised window's frame
    // differs, and re-placing it would undo the maximising).
    void FrameKnown() {
        if (!placing_ || !window_->isVisible())
            return;
        if (window_->windowState() != Qt::WindowNoState) {
            placing_ = false;
            return;
        }
        const QMargins margins = FrameMargins();
        if (margins == appliedMargins_)
            return;
        Place();
        if (!margins.isNull())
            placing_ = false;
    }

    QMargins FrameMargins() const {
        const QWindow* handle = window_->windowHandle();
        return handle != nullptr ? handle->frameMargins() : QMargins();
    }

    // The frame's width and height at scale 1, in Qt's pixels. Qt's pixels follow the desktop's
    // scale, and so does a window manager's frame, except for a factor given to Qt alone
    // (QT_SCALE_FACTOR): an X11 window manager knows nothing of it and draws its frame unscaled.
    // (Qt gives the frame in its pixels, rounded: at QT_SCALE_FACTOR=2 this may be one off.)
    QSize UnscaledFrameSize() const {
        const QMargins margins = FrameMargins();
        const QSize frame(margins.left() + margins.right(), margins.top() + margins.bottom());
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return frame;
        bool valid = false;
        const double own = qEnvironmentVariable("QT_SCALE_FACTOR").toDouble(&valid);
        if (!valid || own <= 0)
            return frame;
        return QSize(qRound(frame.width() * own), qRound(frame.height() * own));
    }

    // Sizes the client area to the described outer size less the frame as it is at scale 1,
    // and places the frame. At another scale the client area and the controls grow together (as
    // Windows scales a form's client area) and the frame stays the window manager's.
    void Place() {
        const ControlDescription& form = description_.Form();
        const QMargins margins = FrameMargins();
        const QSize client = QSize(form.width, form.height) - UnscaledFrameSize();
        const QSize outer = client.grownBy(margins);
        window_->resize(client);
        QPoint topLeft(form.left, form.top);
        if (description_.placement == Placement::ScreenCenter) {
            const QRect screen = window_->screen()->geometry();
            topLeft = QPoint(screen.x() + (screen.width() - outer.width()) / 2,
                             screen.y() + (screen.height() - outer.height()) / 2);
        }
        window_->move(topLeft);  // a window's position is its frame's
        appliedMargins_ = margins;
    }

    const FormDescription& description_;
    std::unique_ptr<FormWindow> window_;
    std::vector<QWidget*> tabStops_;
    QMargins appliedMargins_;
    bool shown_ = false;
    bool placing_ = false;  // between the first show and the first frame applied
};

class QtBackend final : public WindowBackend {
  public:
    QtBackend(int& argc, char** argv, int noDisplayExitCode) {
        // A test program may have its QApplication already; use it rather than make a second.
        if (QApplication::instance() == nullptr) {
            if (auto reason = MissingDisplay(argc, argv))
                LeaveWithoutDisplay(*reason, noDisplayExitCode);
            PlatformStartWatch watch(noDisplayExitCode);
            ownApplication_ = std::make_unique<QApplication>(argc, argv);
        }
        context_ = std::make_unique<QObject>();
    }

    void Initialize() override {
        // The "Windows" style draws a group box caption in the frame line, where the stored
        // control positions expect it (Fusion draws it above and the button would overlap).
        if (QStyle* style = QStyleFactory::create(QStringLiteral("Windows")); style != nullptr) {
            QApplication::setStyle(style);
        }
        // The application ends through Terminate or the main form's close, not through Qt
        // noticing that the last window went away (a start-up message box is such a window).
        QApplication::setQuitOnLastWindowClosed(false);
    }

    void SetLook(std::string_view title, const FontDescription& font) override {
        title_ = ToQString(title);
        UseFont(font);
    }

    std::unique_ptr<NativeForm> CreateForm(const FormDescription& description,
                                           FormEvents& events) override {
        UseFont(description.font);
        return std::make_unique<QtForm>(description, events);
    }

    void ShowMessage(NativeForm* owner, std::string_view text) override {
        auto* form = static_cast<QtForm*>(owner);
        QWidget* parent = form != nullptr && form->IsVisible() ? form->window() : nullptr;
        MessageBox box(parent);
        // A fixed modal box as on Windows: a title bar with the close button only, no minimise
        // or maximise, told to the window manager through the window's hints. The flags come
        // after the modality, which puts back QMessageBox's own.
        box.setWindowModality(Qt::ApplicationModal);
        box.setWindowFlags(kMessageBoxFlags);
        box.setWindowTitle(title_.isEmpty() ? QCoreApplication::applicationName() : title_);
        box.setIcon(QMessageBox::NoIcon);
        box.setTextFormat(Qt::PlainText);
        box.setText(ToQString(text));
        box.setStandardButtons(QMessageBox::Ok);
        box.button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
        box.exec();
        if (parent != nullptr)
            parent->activateWindow();
    }

    int RunLoop() override {
        running_ = true;
        const int code = QApplication::exec();
        running_ = false;
        return code;
    }

    void PostQuit() override {
        // Queued, so that the handler that asks returns first; dropped if the backend is gone.
        QMetaObject::invokeMethod(
            context_.get(),
            [this] {
                if (running_)
                    QCoreApplication::quit();
            },
            Qt::QueuedConnection);
    }

  private:
    // Application-wide, so that message boxes (windows of their own) use it too.
    static void UseFont(const FontDescription& description) {
        QStringList families;
        for (std::string_view family : description.families)
            families << ToQString(family);
        QFont font = QApplication::font();
        font.setFamilies(families);
        font.setStyleHint(QFont::Serif);
        font.setPixelSize(description.pixelHeight);
        QApplication::setFont(font);
    }

    std::unique_ptr<QApplication> ownApplication_;
    QString title_;
    std::unique_ptr<QObject> context_;  // destroyed first: drops queued quit requests
    bool running_ = false;
};

}  // namespace

std::unique_ptr<WindowBackend> MakeWindowBackend(int& argc, char** argv, int noDisplayExitCode) {
    return std::make_unique<QtBackend>(argc, argv, noDisplayExitCode);
}

bool WindowSystemNamed(int argc, char** argv) {
    return QApplication::instance() != nullptr || !MissingDisplay(argc, argv).has_value();
}

}  // namespace tokendev::ui
