// SPDX-License-Identifier: MIT
// A Qt generic plugin that watches an unmodified tokeninit from inside its process: loaded through
// QT_QPA_GENERIC_PLUGINS=tokeninitprobe, it writes what the user would see to the file named by
// TOKENINIT_PROBE_LOG, one line per event, and plays the user:
//   message <text>           a message box appeared; the probe presses its OK button
//   box <caption> <n>px <family> whole|cut
//                            that box's caption, font (size, first family asked for) and whether
//                            its whole text is inside it
//   click <button>           with TOKENINIT_PROBE_CLICK naming a button: the main window is up
//                            and the probe clicks that button once
//   window <w>x<h> <focus>   the main window is up (outer size, focused control; after the click,
//                            if any); the probe closes it as the user would
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <algorithm>

#include "../message_box_view.h"

namespace {

class StartupProbe final : public QObject {
  public:
    StartupProbe()
        : log_(qEnvironmentVariable("TOKENINIT_PROBE_LOG")),
          click_(qEnvironmentVariable("TOKENINIT_PROBE_CLICK")) {
        log_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(10);
    }

  private:
    void Write(const QString& line) { log_.write((line + '\n').toUtf8()); }

    void Poll() {
        // A box first: it stands over the window, which is still visible behind it.
        auto widgets = QApplication::topLevelWidgets();
        std::stable_partition(widgets.begin(), widgets.end(), [](const QWidget* w) {
            return qobject_cast<const QMessageBox*>(w) != nullptr;
        });
        for (QWidget* widget : widgets) {
            if (!widget->isVisible())
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
                answered_ = true;
                // One line per event: a message of several lines is written with "\n" between them.
                Write("message " + box->text().replace('\n', QStringLiteral("\\n")));
                const auto view = tokendev::tool::testing::ViewOf(*box);
                Write(QStringLiteral("box %1 %2px %3 %4")
                          .arg(view.caption)
                          .arg(view.fontPixelSize)
                          .arg(view.fontFamily)
                          .arg(view.textWhole ? "whole" : "cut"));
                box->button(QMessageBox::Ok)->click();
                return;
            }
            if (widget->objectName() == "Form1" && ++windowPolls_ >= 3 && !closed_) {
                if (!click_.isEmpty() && !clicked_) {
                    // Clicked from the event loop, not from inside this poll: the timer does not
                    // fire again while its own poll runs, and the polls must answer the box that
                    // the click's handler brings up.
                    clicked_ = true;
                    Write("click " + click_);
                    if (auto* button = widget->findChild<QPushButton*>(click_))
                        QTimer::singleShot(0, button, &QPushButton::click);
                    return;
                }
                if (clicked_ && !answered_)
                    return;  // the click's box is still to come
                closed_ = true;
                const QWidget* focus = QApplication::focusWidget();
                const QSize outer = widget->frameGeometry().size();
                Write(QStringLiteral("window %1x%2 %3")
                          .arg(outer.width())
                          .arg(outer.height())
                          .arg(focus != nullptr ? focus->objectName() : QStringLiteral("-")));
                widget->close();
                return;
            }
        }
    }

    QFile log_;
    QTimer timer_;
    QString click_;
    int windowPolls_ = 0;
    bool clicked_ = false;
    bool answered_ = false;
    bool closed_ = false;
};

class StartupProbePlugin final : public QGenericPlugin {
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "startup_probe.json")
  public:
    QObject* create(const QString& key, const QString&) override {
        return key.compare("tokeninitprobe", Qt::CaseInsensitive) == 0 ? new StartupProbe : nullptr;
    }
};

}  // namespace

#include "startup_probe.moc"
