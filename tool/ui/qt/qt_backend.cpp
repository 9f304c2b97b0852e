// SPDX-License-Identifier: MIT
// The window layer on Qt 6 Widgets: a QWidget per form, QGroupBox and QPushButton per control, a
// QMessageBox per message. Every widget's objectName is its component name.
#include <QApplication>
#include <QCloseEvent>
#include <QFont>
#include <QGroupBox>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>
#include <QWindow>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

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
        window_->onFrameKnown = [this] {
            if (window_->isVisible() && FrameMargins() != appliedMargins_)
                Place();
        };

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
        Place();
        window_->show();
        Place();
        // Nothing activates a window on a display without a window manager (or offscreen).
        window_->activateWindow();
        window_->raise();
        if (!tabStops_.empty())
            tabStops_.front()->setFocus(Qt::TabFocusReason);
    }

    bool IsVisible() const override { return window_->isVisible(); }

    QWidget* window() const { return window_.get(); }

  private:
    QMargins FrameMargins() const {
        const QWindow* handle = window_->windowHandle();
        return handle != nullptr ? handle->frameMargins() : QMargins();
    }

    // Sizes the client area so that the frame comes to the described outer size, and places the
    // frame.
    void Place() {
        const ControlDescription& form = description_.Form();
        const QMargins margins = FrameMargins();
        const QSize outer(form.width, form.height);
        window_->resize(outer.shrunkBy(margins));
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
};

class QtBackend final : public WindowBackend {
  public:
    QtBackend(int& argc, char** argv) {
        // A test program may have its QApplication already; use it rather than make a second.
        if (QApplication::instance() == nullptr) {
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

    std::unique_ptr<NativeForm> CreateForm(const FormDescription& description,
                                           FormEvents& events) override {
        QStringList families;
        for (std::string_view family : description.font.families)
            families << ToQString(family);
        QFont font = QApplication::font();
        font.setFamilies(families);
        font.setStyleHint(QFont::Serif);
        font.setPixelSize(description.font.pixelHeight);
        // Application-wide, so that message boxes (windows of their own) use it too.
        QApplication::setFont(font);
        return std::make_unique<QtForm>(description, events);
    }

    void ShowMessage(NativeForm* owner, std::string_view text) override {
        auto* form = static_cast<QtForm*>(owner);
        QWidget* parent = form != nullptr && form->IsVisible() ? form->window() : nullptr;
        QMessageBox box(parent);
        box.setWindowTitle(QCoreApplication::applicationName());
        box.setIcon(QMessageBox::NoIcon);
        box.setTextFormat(Qt::PlainText);
        box.setText(ToQString(text));
        // Wide enough for its title bar to show the title even for a short message.
        box.setStyleSheet(QStringLiteral("QLabel { min-width: 180px; }"));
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
    std::unique_ptr<QApplication> ownApplication_;
    std::unique_ptr<QObject> context_;  // destroyed first: drops queued quit requests
    bool running_ = false;
};

}  // namespace

std::unique_ptr<WindowBackend> MakeWindowBackend(int& argc, char** argv) {
    return std::make_unique<QtBackend>(argc, argv);
}

}  // namespace tokendev::ui
