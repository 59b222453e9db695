#include "ui/pairing_qr_image.h"

#include <QPainter>

#include "ui/companion_accessibility.h"

namespace tandrel::ui {

namespace {

// The window's own format: Qt converts an image of any other format (the
// code's PNG is grey) at every paint, for an image this large on threads
// of a pool that it then keeps. Converted here pixel by pixel, since
// QImage::convertToFormat would start that pool too.
QImage inWindowFormat(QImage image) {
  if (image.isNull() || image.hasAlphaChannel() || image.format() == QImage::Format_RGB32) return image;
  QImage converted(image.size(), QImage::Format_RGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(converted.scanLine(y));
    for (int x = 0; x < image.width(); ++x) row[x] = image.pixel(x, y);
  }
  return converted;
}

}  // namespace

PairingQRImage::PairingQRImage(QImage image, int side, QWidget* parent)
    : QWidget(parent) {
  setFixedSize(side, side);
  markAsAccessibilityImage(*this);
  setAccessibleName("Pairing QR code");
  setImage(std::move(image));
}

void PairingQRImage::setImage(QImage image) {
  image_ = inWindowFormat(std::move(image));
  // The card behind would otherwise be blended again under the whole
  // image, on Qt's thread pool for a fill this tall.
  setAttribute(Qt::WA_OpaquePaintEvent, !image_.isNull() && !image_.hasAlphaChannel());
  update();
}

void PairingQRImage::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRectF(rect()), image_, QRectF(image_.rect()));
}

}  // namespace tandrel::ui
