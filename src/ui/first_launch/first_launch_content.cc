/*
 * Builds the first-launch page from a snapshot: a header, two permission steps, the pairing step,
 * the open-at-login switch and a note. The constructor lays out the column and calls
 * permissionStep and pairingStep for the cards. pairingStep also stores the code block and QR
 * widgets, which showCode later updates in place without rebuilding the page. User input goes out
 * through the callbacks in FirstLaunchActions, which are copied into the handlers and may be
 * empty.
 */
#include "ui/first_launch/first_launch_content.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "app/companion_first_launch_steps.h"
#include "ui/companion_app_icon.h"
#include "ui/companion_accessibility.h"
#include "ui/companion_notice.h"
#include "ui/companion_push_button.h"
#include "ui/companion_row_value.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/first_launch/first_launch_parts.h"
#include "ui/pairing_qr_image.h"

namespace tandrel::ui {
namespace {

using Lines = CompanionTextLabel::Lines;
using Kind = app::FirstLaunchSnapshot::Pairing::Kind;
namespace text = app::first_launch_text;
namespace id = app::first_launch_id;

QString q(const std::string& text) { return QString::fromStdString(text); }

CompanionTextLabel* bodyText(const char* text, CompanionThemeColor color, QWidget* parent) {
  return new CompanionTextLabel(QString::fromUtf8(text), CompanionTextStyle::body, color, 16, Lines::wrap, parent);
}

// The card is turned off because these notices are placed inside a step card that already frames
// them.
CompanionNotice* warningNotice(const std::string& message, UrlOpener& opener, QWidget* parent) {
  CompanionNoticeContent content;
  content.symbol = "exclamationmark.triangle.fill";
  content.symbolColor = CompanionThemeColor::warning;
  content.message = message;
  content.hasCard = false;
  return new CompanionNotice(std::move(content), opener, parent);
}

// The PNG is decoded here, so the result doesn't depend on the byte buffer afterwards. Bytes that
// don't decode give a null QImage.
QImage qrImage(const base::PngImage& image) {
  return QImage::fromData(image.png.data(), static_cast<int>(image.png.size()), "PNG");
}

}  // namespace

// Both snapshot and actions are references that may end after construction, so handlers must copy
// what they need from them instead of capturing the references.
FirstLaunchContent::FirstLaunchContent(const app::FirstLaunchSnapshot& snapshot, const app::FirstLaunchActions& actions,
                                       UrlOpener& opener, PairingQRExpiry::Now now, QWidget* parent)
    : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(32, 32, 32, 32);
  column->setSpacing(20);

  auto* header = new QHBoxLayout;
  header->setSpacing(12);
  header->addWidget(new CompanionAppIcon(CompanionAppIcon::Size::large, this), 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(4);
  auto* heading = new CompanionTextLabel(QString::fromUtf8(text::kHeading), CompanionTextStyle::title,
                                         CompanionThemeColor::primaryText, 22, Lines::wrap, this);
  markAsAccessibilityHeading(*heading);
  titles->addWidget(heading);
  titles->addWidget(new CompanionTextLabel(q(snapshot.subtitle()), CompanionTextStyle::body,
                                           CompanionThemeColor::secondaryText, 16, Lines::wrap, this));
  // The stretch of 1 gives the titles the width left beside the icon, so long text has room to
  // wrap.
  header->addLayout(titles, 1);
  column->addLayout(header);

  auto* steps = new QVBoxLayout;
  steps->setSpacing(8);
  // The permission indices start at 0, while the pairing step below is given the number 3.
  steps->addWidget(permissionStep(snapshot, 0, actions));
  steps->addWidget(permissionStep(snapshot, 1, actions));
  pairingCard_ = pairingStep(snapshot, actions, opener, now);
  steps->addWidget(pairingCard_);
  column->addLayout(steps);

  auto* login = new CompanionToggleRow(QString::fromUtf8(text::kOpenAtLogin), QString::fromUtf8(id::kOpenAtLogin), this,
                                       CompanionToggleRow::Layout::plain);
  // Set before the callback is attached, so applying the initial value can't call the action.
  login->setOn(snapshot.opensAtLogin);
  login->setOnChange([set = actions.setOpensAtLogin](bool on) {
    if (set) set(on);
  });
  column->addWidget(login);

  column->addWidget(new CompanionTextLabel(QString::fromUtf8(text::kNote), CompanionTextStyle::subheadline,
                                           CompanionThemeColor::secondaryText, 14, Lines::wrap, this));
}

// Updates the contents but never the kind of card. The widgets come from pairingStep: a page built
// for Kind::code gets a code block and no QR image, so a new image is ignored there while the code
// is still replaced. Missing values leave the old contents showing.
void FirstLaunchContent::showCode(const app::FirstLaunchSnapshot::Pairing& pairing) {
  if (codeBlock_ && pairing.code) codeBlock_->setCode(*pairing.code);
  if (qrImage_ && pairing.image) qrImage_->setImage(qrImage(*pairing.image));
}

FirstLaunchStepCard* FirstLaunchContent::permissionStep(const app::FirstLaunchSnapshot& snapshot, int index,
                                                        const app::FirstLaunchActions& actions) {
  const app::FirstLaunchPermissionStep step = app::firstLaunchPermissionStep(snapshot, index);
  auto* card = new FirstLaunchStepCard(12, this);
  card->setObjectName(q(step.identifier));
  QWidget* trailing = nullptr;
  if (step.granted) {
    trailing = new CompanionRowValue(QString::fromUtf8(text::kGranted), std::nullopt);
  } else {
    auto* allow = new CompanionPushButton(QString::fromUtf8(text::kAllowButton));
    // The visible label is the same on both permission steps, so the step's title is what tells
    // the buttons apart for a screen reader.
    allow->setAccessibleName(q(step.title));
    allow->setProminent(step.prominent);
    // The button is also the context object, so the connection ends with it. The callback and the
    // pane are held by value.
    QObject::connect(allow, &QPushButton::clicked, allow, [allowPane = actions.allow, pane = step.pane] {
      if (allowPane) allowPane(pane);
    });
    trailing = allow;
  }
  std::optional<QString> detail;
  if (step.detail) detail = q(*step.detail);
  card->add(new FirstLaunchStepRow(step.phase, q(step.title), detail, std::nullopt, trailing, card));
  // A granted step drops its waiting line even when the snapshot step carries one.
  if (!step.granted && step.waitingLine) {
    auto* waiting = new FirstLaunchWaitingLine(
        q(*step.waitingLine), card,
        step.waitingSpinner ? FirstLaunchWaitingLine::Spinner::shown : FirstLaunchWaitingLine::Spinner::none);
    // The name is derived from the card's own, so an identifier "x" gives "x.waiting".
    waiting->setObjectName(q(step.identifier + ".waiting"));
    card->add(waiting);
  }
  return card;
}

// Builds the card in three parts: the title row, a body chosen by the pairing kind, and an
// optional error at the end. As a side effect it sets codeBlock_ for the code and qr kinds and
// qrImage_ for qr, which showCode depends on.
FirstLaunchStepCard* FirstLaunchContent::pairingStep(const app::FirstLaunchSnapshot& snapshot,
                                                     const app::FirstLaunchActions& actions, UrlOpener& opener,
                                                     const PairingQRExpiry::Now& now) {
  const auto& pairing = snapshot.pairing;
  auto* card = new FirstLaunchStepCard(pairing.kind == Kind::qr ? 16 : 12, this);
  const QString title = QString::fromUtf8(text::kPairTitle);
  // The locked step explains itself in the detail text of its row, which is why the switch below
  // adds nothing for it. Every other kind is shown as the current step.
  if (pairing.kind == Kind::locked) {
    card->add(new FirstLaunchStepRow({app::FirstLaunchStepPhase::Kind::upcoming, 3}, title,
                                     QString::fromUtf8(text::kPairingLocked), QString::fromUtf8(id::kPairingLocked),
                                     nullptr, card));
  } else {
    card->add(new FirstLaunchStepRow({app::FirstLaunchStepPhase::Kind::current, 3}, title, std::nullopt, std::nullopt,
                                     nullptr, card));
  }
  switch (pairing.kind) {
    case Kind::locked:
      break;
    case Kind::failed:
      card->add(warningNotice(pairing.message, opener, card));
      break;
    case Kind::code:
      // A snapshot of this kind must carry a code, since reading an empty optional is undefined.
      // The qr kind needs both a code and an image.
      codeBlock_ = new FirstLaunchCodeBlock(QString::fromUtf8(text::kCodeCaption), *pairing.code, now, card);
      card->add(codeBlock_);
      break;
    case Kind::qr: {
      auto* block = new QWidget(card);
      auto* row = new QHBoxLayout(block);
      row->setContentsMargins(0, 0, 0, 0);
      row->setSpacing(24);
      // Kept in a member, like the code block below, so that showCode can replace the picture and
      // the digits together.
      qrImage_ = new PairingQRImage(qrImage(*pairing.image), 176, block);
      qrImage_->setObjectName(id::kQR);
      row->addWidget(qrImage_, 0, Qt::AlignVCenter);
      auto* texts = new QVBoxLayout;
      texts->setSpacing(12);
      texts->addWidget(bodyText(text::kScanInstruction, CompanionThemeColor::primaryText, block));
      codeBlock_ = new FirstLaunchCodeBlock(QString::fromUtf8(text::kQRCodeCaption), *pairing.code, now, block);
      texts->addWidget(codeBlock_);
      row->addLayout(texts, 1);
      card->add(block);
      break;
    }
    case Kind::restarting: {
      auto* line = new FirstLaunchWaitingLine(QString::fromUtf8(text::kRestarting), card);
      line->setObjectName(id::kRestarting);
      card->add(line);
      break;
    }
    case Kind::starting:
      card->add(new FirstLaunchWaitingLine(QString::fromUtf8(text::kStarting), card));
      break;
    case Kind::serviceOff:
      card->add(bodyText(text::kServiceOff, CompanionThemeColor::secondaryText, card));
      break;
    case Kind::tailscaleRequired: {
      auto content = CompanionNotice::tailscale(std::string(text::kTailscaleExtra));
      // Cleared for the same reason as in warningNotice: the step card is already the frame.
      content.hasCard = false;
      auto* notice = new CompanionNotice(std::move(content), opener, card);
      notice->setObjectName(id::kTailscaleRequired);
      card->add(notice);
      break;
    }
    case Kind::codeHidden: {
      auto* block = new QWidget(card);
      auto* column = new QVBoxLayout(block);
      column->setContentsMargins(0, 0, 0, 0);
      column->setSpacing(12);
      column->addWidget(bodyText(text::kCodeHidden, CompanionThemeColor::secondaryText, block));
      auto* show = new CompanionPushButton(QString::fromUtf8(text::kShowCode), block);
      show->setObjectName(id::kShowCode);
      // Copies the callback, since the click comes long after actions has gone out of use here. An
      // empty callback makes the click do nothing.
      QObject::connect(show, &QPushButton::clicked, show, [reveal = actions.showPairingCode] {
        if (reveal) reveal();
      });
      column->addWidget(show, 0, Qt::AlignLeft);
      card->add(block);
      break;
    }
    case Kind::codeLoading: {
      auto* spinner = new CompanionStatusIndicator(CompanionStatusTone::progress, card);
      markAsAccessibilityBusyIndicator(*spinner);
      // The spinner has no text of its own, so it borrows the card's title for screen readers.
      spinner->setAccessibleName(title);
      card->add(spinner);
      break;
    }
  }
  // Added whatever the kind, below its body. A failed pairing with pairingError set therefore
  // shows two notices.
  if (snapshot.pairingError) card->add(warningNotice(*snapshot.pairingError, opener, card));
  return card;
}

}  // namespace tandrel::ui
