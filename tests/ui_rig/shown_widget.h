#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>

class QWidget;

namespace tandrel::testing {

// Shows `widget` as a frameless top-level window at `position` on the test
// application's X display, sized to its height for its width, and waits
// until the X server has it painted. False when it never appears.
bool showOnScreen(QWidget& widget, QPoint position = QPoint(0, 0));

// The widget's rectangle in screen coordinates.
QRect screenRect(const QWidget& widget);

// What the widget paints by itself, over what its window paints behind it
// (QWidget::grab of the window on the widget's rectangle), in ARGB32.
QImage grabImage(QWidget& widget);

// Whether the widget paints some pixel in its palette's highlight colour
// (the colour probe for a selection).
bool paintsHighlight(QWidget& widget);

}  // namespace tandrel::testing
