#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>

#include <map>

namespace tandrel::testing {

// Every widget of the application that paints while it lives, with the
// region it painted.
class PaintLog : public QObject {
 public:
  PaintLog() { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintLog() override { QCoreApplication::instance()->removeEventFilter(this); }
  void clear() { painted.clear(); }
  std::map<const QObject*, QRegion> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted[watched] += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

}  // namespace tandrel::testing
