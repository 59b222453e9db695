#include "ui/pairing_qr_image.h"

#include <QPainter>

namespace tandrel::ui {

PairingQRImage::PairingQRImage(QImage image, int side, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
  setFixedSize(side, side);
  setAccessibleName("Pairing QR code");
}

void PairingQRImage::paintEvent(QPaintEvent*) {
  if (image_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRectF(rect()), image_, QRectF(image_.rect()));
}

}  // namespace tandrel::ui
