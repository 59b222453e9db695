/*
 * Draws a push button through the current style and changes only the title colour, in a local
 * style option, so the widget's own palette stays as it was.
 */
#include "ui/companion_destructive_button.h"

#include <QStyleOptionButton>
#include <QStylePainter>

#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionDestructiveButton::CompanionDestructiveButton(const QString& title, QWidget* parent)
    : QPushButton(title, parent) {}

void CompanionDestructiveButton::paintEvent(QPaintEvent*) {
  QStylePainter painter(this);
  QStyleOptionButton option;
  // Copies the button's state and palette into the option, so it must come before the colour
  // change, which it would overwrite.
  initStyleOption(&option);
  // A disabled button keeps the palette's dimmed title.
  if (isEnabled())
    option.palette.setColor(QPalette::ButtonText, CompanionTheme::color(CompanionThemeColor::destructive, *this));
  painter.drawControl(QStyle::CE_PushButton, option);
}

}  // namespace tandrel::ui
