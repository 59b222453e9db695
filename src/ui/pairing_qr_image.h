#pragma once

#include <QImage>
#include <QWidget>

namespace tandrel::ui {

// A pairing QR code stretched to `side` x `side` without interpolation, so
// its modules stay sharp; screen readers call it "Pairing QR code". An
// opaque image is kept in the window's format, so no paint converts it, and
// covers the widget whole, so a new image repaints nothing behind it.
class PairingQRImage : public QWidget {
 public:
  PairingQRImage(QImage image, int side, QWidget* parent = nullptr);
  const QImage& image() const { return image_; }
  void setImage(QImage image);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QImage image_;
};

}  // namespace tandrel::ui
