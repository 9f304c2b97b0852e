// SPDX-License-Identifier: MIT
// What a user sees of a message box on the screen: its caption, font, and whether its whole text
// is inside its label (the wrapped text's font metrics against the label's contents rectangle)
// and the label inside the box. Shared by the window tests and the start-up probe.
#pragma once

#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QString>
#include <cmath>

namespace tokendev::tool::testing {

struct MessageBoxView {
    QString text;
    QString caption;
    int fontPixelSize = 0;
    QString fontFamily;      // the first family the box's font asks for
    bool textWhole = false;  // every line of the text inside the label, the label in the box
    bool onScreen = false;   // the whole box, frame included, within the screen's work area
    int textWidth = 0;       // the label's contents width
    int textLines = 0;       // lines the text takes at that width
    int boxWidth = 0;
    int leftMargin = 0;   // from the box's left edge to where the text's lines begin
    int rightMargin = 0;  // from where the text's lines may end to the box's right edge
};

inline MessageBoxView ViewOf(const QMessageBox& box) {
    MessageBoxView view;
    view.text = box.text();
    view.caption = box.windowTitle();
    view.fontPixelSize = box.font().pixelSize();
    view.fontFamily = box.font().families().value(0);
    view.onScreen = box.screen()->availableGeometry().contains(box.frameGeometry());
    view.boxWidth = box.width();
    const auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (label == nullptr || !label->isVisible())
        return view;
    const QRect room = label->contentsRect();
    const QFontMetrics metrics(label->font());
    const QRect needed =
        metrics.boundingRect(room, Qt::TextWordWrap | label->alignment(), label->text());
    view.textWhole = room.contains(needed) && box.rect().contains(label->geometry());
    view.textWidth = room.width();
    view.leftMargin = label->geometry().left() + room.left();
    view.rightMargin = box.width() - (label->geometry().left() + room.right() + 1);
    view.textLines =
        static_cast<int>(std::lround(static_cast<double>(needed.height()) / metrics.lineSpacing()));
    return view;
}

}  // namespace tokendev::tool::testing
