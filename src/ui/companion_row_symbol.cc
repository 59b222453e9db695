/*
 * Paints a named symbol in a fixed frame. The name and the colour token are only stored; the
 * pixmap and the actual colour are looked up at each paint, so setters just ask for a repaint.
 */
#include "ui/companion_row_symbol.h"

#include <QPainter>

#include "ui/companion_accessibility.h"
#include "ui/companion_symbols.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {

CompanionRowSymbol::CompanionRowSymbol(std::string name, CompanionThemeColor color, std::optional<int> columnWidth,
                                       QWidget* parent)
    : QWidget(parent), color_(color) {
  hideFromAccessibility(*this);
  // A column width widens only the frame, so symbols in different rows can share a column.
  setFixedSize(columnWidth.value_or(kRowSymbolSize), kRowSymbolFrameHeight);
  setName(std::move(name));
}

void CompanionRowSymbol::setName(std::string name) {
  name_ = std::move(name);
  setProperty("symbolName", QString::fromStdString(name_));
  update();
}

void CompanionRowSymbol::setColorToken(CompanionThemeColor color) {
  color_ = color;
  update();
}

void CompanionRowSymbol::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const QSize size(kRowSymbolSize, kRowSymbolSize);
  const QPixmap pixmap =
      companionSymbolPixmap(name_, size, CompanionTheme::color(color_, *this), devicePixelRatioF());
  // Centres with whole-number division: in a frame 23 x 19, the 16 x 16 symbol starts at (3, 1).
  painter.drawPixmap(QPoint((width() - size.width()) / 2, (height() - size.height()) / 2), pixmap);
}

}  // namespace tandrel::ui
