#include "ui/pairing_qr_expiry.h"

#include "ui/core/pairing_qr_texts.h"

namespace tandrel::ui {

PairingQRExpiry::PairingQRExpiry(TimePoint expiresAt, Now now, QWidget* parent)
    : CompanionTextLabel({}, CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14,
                         CompanionTextLabel::Lines::elideRight, parent),
      expiresAt_(expiresAt),
      now_(now ? std::move(now) : Now([] { return std::chrono::system_clock::now(); })) {
  timer_.setInterval(250);
  QObject::connect(&timer_, &QTimer::timeout, this, [this] { refresh(); });
  timer_.start();
  refresh();
}

void PairingQRExpiry::setExpiresAt(TimePoint expiresAt) {
  expiresAt_ = expiresAt;
  refresh();
}

QString PairingQRExpiry::text(TimePoint at) const {
  return QString::fromStdString(pairingQRExpiryText(expiresAt_, at));
}

void PairingQRExpiry::refresh() {
  const QString line = text(now_());
  if (line != text()) setText(line);
}

}  // namespace tandrel::ui
