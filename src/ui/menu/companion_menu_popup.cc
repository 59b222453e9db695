/*
 * Replaces the popup's reaction to an outside press and to Escape, and leaves other input to
 * QWidget.
 */
#include "ui/menu/companion_menu_popup.h"

#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>

namespace tandrel::ui {

CompanionMenuPopup::CompanionMenuPopup() : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint) {}

void CompanionMenuPopup::mousePressEvent(QMouseEvent* event) {
  // An open Qt::Popup also receives presses made outside it, with positions beyond rect(), such as
  // a negative y above the top edge.
  if (rect().contains(event->position().toPoint())) {
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  hide();
}

void CompanionMenuPopup::keyPressEvent(QKeyEvent* event) {
  if (!event->matches(QKeySequence::Cancel)) {
    QWidget::keyPressEvent(event);
    return;
  }
  event->accept();
  hide();
}

}  // namespace tandrel::ui
