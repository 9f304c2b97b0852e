// SPDX-License-Identifier: MIT
// A Qt generic plugin that watches an unmodified tokeninit from inside its process: loaded through
// QT_QPA_GENERIC_PLUGINS=tokeninitprobe, it writes what the user would see to the file named by
// TOKENINIT_PROBE_LOG, one line per event, and plays the user:
//   message <text>           a message box appeared; the probe presses its OK button
//   box <caption> <n>px <family> whole|cut
//                            that box's caption, font (size, first family asked for) and whether
//                            its whole text is inside it
//   window <w>x<h> <focus>   the main window is up (outer size, focused control); the probe
//                            closes it as the user would
#include <QApplication>
#include <QFile>
#include <QGenericPlugin>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include "../message_box_view.h"

namespace {

class StartupProbe final : public QObject {
  public:
    StartupProbe() : log_(qEnvironmentVariable("TOKENINIT_PROBE_LOG")) {
        log_.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { Poll(); });
        timer_.start(10);
    }

  private:
    void Write(const QString& line) { log_.write((line + '\n').toUtf8()); }

    void Poll() {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            if (!widget->isVisible())
                continue;
            if (auto* box = qobject_cast<QMessageBox*>(widget)) {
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
            if (widget->objectName() == "Form1" && ++windowPolls_ == 3) {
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
    int windowPolls_ = 0;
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
