#pragma once

#include <QWidget>

namespace tandrel::ui {

// The frameless popup under the tray icon. A press outside it or Escape
// hides it, as they hide a menu: Qt's default closes it, and a closed
// window loses its X window, which the next opening would have to create
// again with all its properties. Quitting still closes it.
class CompanionMenuPopup : public QWidget {
 public:
  CompanionMenuPopup();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace tandrel::ui
