#include "ui/companion_app_icon.h"

#include <QApplication>
#include <QFile>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>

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

// The icon aspect-filled into the rounded square: the square drawn as a
// solid shape, then the icon drawn into it. Drawing the icon through a
// clip path instead makes Qt blend the many spans of the clip's edges on
// its thread pool, whose threads then stay a while after every new code.
QImage CompanionAppIcon::roundedIcon(qreal radius) const {
  const qreal ratio = devicePixelRatioF();
  QImage image((QSizeF(size()) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
  image.setDevicePixelRatio(ratio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius, radius);
  painter.fillPath(shape, Qt::black);
  const QPixmap pixmap = appIcon().pixmap(size(), ratio);
  if (!pixmap.isNull()) {
    // Aspect fill: the shorter side fills, the longer one is cut.
    const QSizeF logical = pixmap.deviceIndependentSize();
    const qreal scale = std::max(width() / logical.width(), height() / logical.height());
    const QSizeF drawn = logical * scale;
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.drawPixmap(QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn), pixmap,
                       QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
  }
  return image;
}

void CompanionAppIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  const qreal radius = size_ == Size::regular ? 8 : 12;
  painter.drawImage(QPointF(0, 0), roundedIcon(radius));
  painter.setRenderHints(QPainter::Antialiasing);
  painter.setPen(QPen(CompanionTheme::color(CompanionThemeColor::separator, *this), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

}  // namespace tandrel::ui
