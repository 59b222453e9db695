/*
 * Builds the pairing window as one column of three blocks: heading and instruction, QR image, then
 * the code with its expiry line. Everything is laid out in the constructor, which fixes the size
 * last, from the finished column. The expiry line then keeps itself current with its own timer,
 * and closing is reported through a callback.
 */
#include "ui/pairing_qr/pairing_qr_window.h"

#include <QCloseEvent>
#include <QVBoxLayout>

#include "ui/companion_text_label.h"
#include "ui/core/pairing_qr_texts.h"
#include "ui/pairing_qr_image.h"

namespace tandrel::ui {
namespace {

// Returns the base label type, so a PairingQRExpiry passed in comes back as a plain label pointer.
CompanionTextLabel* centred(CompanionTextLabel* label) {
  label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  return label;
}

// A centred column of `spacing` inside the outer column.
QVBoxLayout* addStack(QVBoxLayout* outer, int spacing) {
  // Created without a parent; addLayout() makes the outer layout its owner.
  auto* stack = new QVBoxLayout;
  stack->setSpacing(spacing);
  stack->setContentsMargins(0, 0, 0, 0);
  outer->addLayout(stack);
  return stack;
}

}  // namespace

// Nothing here keeps a reference to `content`, so it may go once the constructor returns. An empty
// `now` makes the expiry line read the system clock.
PairingQRWindow::PairingQRWindow(const app::CompanionPairingQRContent& content, QImage image,
                                 PairingQRExpiry::Now now, QWidget* parent)
    : QWidget(parent) {
  setObjectName("companion.pairingQR.window");
  setWindowTitle("Pair your iPad or iPhone");
  auto* column = new QVBoxLayout(this);
  column->setSpacing(16);
  column->setContentsMargins(24, 24, 24, 24);

  auto* heading = addStack(column, 4);
  heading->addWidget(centred(new CompanionTextLabel("Pair your iPad or iPhone", CompanionTextStyle::title,
                                                    CompanionThemeColor::primaryText, 22,
                                                    CompanionTextLabel::Lines::wrap)));
  heading->addWidget(centred(
      new CompanionTextLabel("Scan this code with the camera on your iPad or iPhone, then open it in Tandrel.",
                             CompanionTextStyle::body, CompanionThemeColor::secondaryText, 16,
                             CompanionTextLabel::Lines::wrap)));

  auto* qr = new PairingQRImage(std::move(image), kQRSide);
  qr->setObjectName("companion.pairingQR.image");
  // The margins leave 360 - 2 * 24 = 312 for the column; the alignment centres the image there
  // instead of stretching it.
  column->addWidget(qr, 0, Qt::AlignHCenter);

  auto* codeBlock = addStack(column, 4);
  codeBlock->addWidget(centred(new CompanionTextLabel("Or enter this code in Tandrel", CompanionTextStyle::subheadline,
                                                      CompanionThemeColor::secondaryText, 14,
                                                      CompanionTextLabel::Lines::elideRight)));
  const QString code = QString::fromStdString(content.verificationCode);
  auto* digits = centred(new CompanionTextLabel(code, CompanionTextStyle::largeCode, CompanionThemeColor::primaryText,
                                                43, CompanionTextLabel::Lines::elideRight));
  digits->setObjectName("companion.pairingQR.code");
  // Assistive tools get this wording in place of the label's bare text.
  digits->setAccessibleName(QString::fromStdString(codeAccessibilityLabel(content.verificationCode)));
  digits->setTextInteractionFlags(Qt::NoTextInteraction);
  codeBlock->addWidget(digits);
  auto* expiry = centred(new PairingQRExpiry(content.expiresAt, std::move(now)));
  expiry->setObjectName("companion.pairingQR.expiry");
  codeBlock->addWidget(expiry, 0, Qt::AlignHCenter);

  setFixedWidth(kWidth);
  // Wrapped labels need more height the narrower they are, so the height is asked for at the final
  // width, and only after every block is in the column.
  setFixedHeight(column->totalHeightForWidth(kWidth));
}

// Nothing of the window is touched after the callback, which may release the window's controller.
void PairingQRWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  // A copy: the callback may clear or replace the member.
  if (auto callback = onWillClose) callback();
}

}  // namespace tandrel::ui
