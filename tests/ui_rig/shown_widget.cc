/*
 * Puts a widget on the test's X display and reads back its place and its pixels; showOnScreen goes
 * first when the real screen matters, while grabImage and paintsHighlight render the widget
 * without capturing the screen.
 */
#include "ui_rig/shown_widget.h"

#include <QWidget>
#include <QWindow>

#include "qt_test_application.h"
#include "ui_rig/screen_capture.h"

namespace tandrel::testing {

bool showOnScreen(QWidget& widget, QPoint position) {
  // setWindowFlag hides a visible widget, so both flags are set before show().
  widget.setWindowFlag(Qt::FramelessWindowHint);
  widget.setWindowFlag(Qt::X11BypassWindowManagerHint);
  widget.resize(widget.width(), widget.hasHeightForWidth() ? widget.heightForWidth(widget.width())
                                                           : widget.sizeHint().height());
  widget.move(position);
  widget.show();
  if (!QtTestApplication::processEventsUntil(
          [&widget] { return widget.windowHandle() != nullptr && widget.windowHandle()->isExposed(); }))
    return false;
  // Let the first paint reach the server.
  int rounds = 0;
  // The count passes 20 on the 21st check.
  QtTestApplication::processEventsUntil([&rounds] { return ++rounds > 20; });
  return true;
}

QRect screenRect(const QWidget& widget) { return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size()); }

QImage grabImage(QWidget& widget) {
  QWidget* window = widget.window();
  const QRect area(widget.mapTo(window, QPoint(0, 0)), widget.size());
  return window->grab(area).toImage().convertToFormat(QImage::Format_ARGB32);
}

bool paintsHighlight(QWidget& widget) {
  const QImage image = grabImage(widget);
  // Each channel may be off by 4: a highlight with red 48 accepts 44 to 52.
  return regionContainsColor(image, image.rect(), widget.palette().color(QPalette::Highlight).rgb(), 4);
}

}  // namespace tandrel::testing
