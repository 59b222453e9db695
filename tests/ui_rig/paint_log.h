#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QPaintEvent>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

namespace tandrel::testing {

// Every widget of the application that paints while it lives, with the
// region it painted.
class PaintLog : public QObject {
 public:
  PaintLog() { QCoreApplication::instance()->installEventFilter(this); }
  ~PaintLog() override { QCoreApplication::instance()->removeEventFilter(this); }
  void clear() { painted.clear(); }
  // The widgets that painted though `expected` says they should not, each
  // by its type and object name.
  std::vector<std::string> paintedBeyond(const std::function<bool(const QWidget&)>& expected) const {
    std::vector<std::string> beyond;
    for (const auto& [object, region] : painted) {
      const auto* widget = qobject_cast<const QWidget*>(object);
      if (widget != nullptr && !expected(*widget)) {
        beyond.push_back(std::string(typeid(*widget).name()) + " " + widget->objectName().toStdString());
      }
    }
    return beyond;
  }
  std::map<const QObject*, QRegion> painted;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted[watched] += static_cast<QPaintEvent*>(event)->region();
    return false;
  }
};

}  // namespace tandrel::testing
