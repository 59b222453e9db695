#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

#include "app/companion_pairing_qr_content.h"
#include "ui/pairing_qr_expiry.h"

namespace tandrel::ui {

// The pairing QR window's content: heading, instruction, the QR code at 240,
// the same invitation's code (not selectable) and its expiry line, 360 wide.
// Closing it, by the user or by its controller, runs `onWillClose`.
class PairingQRWindow : public QWidget {
 public:
  static constexpr int kWidth = 360;
  static constexpr int kQRSide = 240;

  PairingQRWindow(const app::CompanionPairingQRContent& content, QImage image, PairingQRExpiry::Now now = {},
                  QWidget* parent = nullptr);

  std::function<void()> onWillClose;

 protected:
  void closeEvent(QCloseEvent* event) override;
};

}  // namespace tandrel::ui
