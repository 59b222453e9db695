#include "ui/menu/companion_tray_icon.h"

#include <QPainter>
#include <QPixmap>

#include "ui/companion_symbols.h"

namespace tandrel::ui {
namespace {

// A blue from the app icon's gradient, about 3.4:1 against a light grey
// panel, 4.8:1 against white and 4.4:1 against black: the plate is found
// on each, and the white symbol on any darker panel.
const QColor kPlate(0x44, 0x66, 0xEE);
const QColor kSymbol(0xFF, 0xFF, 0xFF);

QPixmap plateWithSymbol(int side) {
  QPixmap pixmap(side, side);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kPlate);
  const qreal radius = side * 0.22;
  painter.drawRoundedRect(QRectF(0, 0, side, side), radius, radius);
  const int inset = (side * 3 + 10) / 20;  // 15 % each side, at least 1 px at 16
  const QSize symbol(side - 2 * inset, side - 2 * inset);
  painter.drawPixmap(inset, inset, companionSymbolPixmap("rectangle.connected.to.line.below", symbol, kSymbol));
  return pixmap;
}

}  // namespace

QIcon companionTrayIcon() {
  QIcon icon;
  for (int side : {16, 22, 24, 32, 48}) icon.addPixmap(plateWithSymbol(side));
  return icon;
}

}  // namespace tandrel::ui
