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

void CompanionAppIcon::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
  const qreal radius = size_ == Size::regular ? 8 : 12;
  QPainterPath shape;
  shape.addRoundedRect(QRectF(rect()), radius, radius);
  painter.setClipPath(shape);
  const QPixmap pixmap = appIcon().pixmap(size(), devicePixelRatioF());
  if (!pixmap.isNull()) {
    // Aspect fill: the shorter side fills, the longer one is cut.
    const QSizeF logical = pixmap.deviceIndependentSize();
    const qreal scale = std::max(width() / logical.width(), height() / logical.height());
    const QSizeF drawn = logical * scale;
    painter.drawPixmap(QRectF(QPointF((width() - drawn.width()) / 2, (height() - drawn.height()) / 2), drawn), pixmap,
                       QRectF(QPointF(0, 0), QSizeF(pixmap.size())));
  }
  painter.setClipping(false);
  painter.setPen(QPen(CompanionTheme::color(CompanionThemeColor::separator, *this), 1));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

}  // namespace tandrel::ui
