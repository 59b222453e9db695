/*
 * Fills its rectangle with the separator colour, looked up at each paint, while the layout may
 * stretch its width but not its height.
 */
#include "ui/companion_group_divider.h"

#include <QPainter>

#include "ui/companion_accessibility.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionGroupDivider::CompanionGroupDivider(QWidget* parent) : QWidget(parent) {
  hideFromAccessibility(*this);
  setFixedHeight(1);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CompanionGroupDivider::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), CompanionTheme::color(CompanionThemeColor::separator, *this));
}

}  // namespace tandrel::ui
