/*
 * Draws the application icon clipped to a rounded square and keeps the finished picture in Qt's
 * global pixmap cache. The widget only fixes its size and asks the free function for a picture
 * matching its current pixel ratio and theme colour, so a change of either leads to a fresh
 * drawing under another key.
 */
#include "ui/companion_app_icon.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>

#include <algorithm>

#include "ui/companion_accessibility.h"
#include "ui/companion_theme.h"

namespace tandrel::ui {
namespace {

QIcon appIcon() {
  if (QFile::exists(":/AppIcon.svg")) return QIcon(":/AppIcon.svg");
  return QApplication::windowIcon();
}

}  // namespace

CompanionAppIcon::CompanionAppIcon(Size size, QWidget* parent) : QWidget(parent), size_(size) {
  hideFromAccessibility(*this);
  const int side = size == Size::regular ? 32 : 44;
  setFixedSize(side, side);
}

void CompanionAppIcon::paintEvent(QPaintEvent*) {
  // Must use the same size split as the constructor: 32 goes with radius 8, 44 with 12.
  const qreal radius = size_ == Size::regular ? 8 : 12;
  QPainter(this).drawPixmap(
      0, 0,
      companionAppIconPixmap(width(), radius, devicePixelRatioF(),
                             CompanionTheme::color(CompanionThemeColor::separator, *this)));
}

QPixmap companionAppIconPixmap(int side, qreal radius, qreal devicePixelRatio, const QColor& border) {
  // Everything that alters the picture has to be in the key, or a stale drawing would be returned;
  // the colour includes its alpha.
  const QString key = QStringLiteral("tandrel-app-icon-%1-%2-%3-%4")
                          .arg(side)
                          .arg(radius)
                          .arg(devicePixelRatio)
                          .arg(border.name(QColor::HexArgb));
  QPixmap drawing;
  if (QPixmapCache::find(key, &drawing)) return drawing;
  // Allocated in device pixels, 64 by 64 for a side of 32 at ratio 2; with the ratio set before
  // painting, the code below works in logical units.
  drawing = QPixmap(QSize(side, side) * devicePixelRatio);
  drawing.setDevicePixelRatio(devicePixelRatio);
  drawing.fill(Qt::transparent);
  QPainter painter(&drawing);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const QRectF square(0, 0, side, side);
  QPainterPath shape;
  shape.addRoundedRect(square, radius, radius);
  painter.setClipPath(shape);
  const QPixmap icon = appIcon().pixmap(QSize(side, side), devicePixelRatio);
  if (!icon.isNull()) {
    // Aspect fill: the shorter side fills, the longer one is cut.
    const QSizeF logical = icon.deviceIndependentSize();
    // An icon of 32 by 16 in a side of 32 gets scale max(1, 2) = 2 and is drawn 64 by 32 from x =
    // -16, losing 16 on either side to the clip.
    const qreal scale = std::max(side / logical.width(), side / logical.height());
    const QSizeF drawn = logical * scale;
    painter.drawPixmap(QRectF(QPointF((side - drawn.width()) / 2, (side - drawn.height()) / 2), drawn), icon,
                       QRectF(QPointF(0, 0), QSizeF(icon.size())));
  }
  painter.setClipping(false);
  painter.setPen(QPen(border, 1));
  painter.setBrush(Qt::NoBrush);
  // Inset by half the pen's width, the stroke covers exactly the outermost pixel inside the
  // square; the radius shrinks by the same half to stay concentric.
  painter.drawRoundedRect(square.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  // Painting must be finished before the pixmap is shared with the cache and the caller.
  painter.end();
  QPixmapCache::insert(key, drawing);
  return drawing;
}

}  // namespace tandrel::ui
