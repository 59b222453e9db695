/*
 * Builds the pieces a first-launch step is made of: the padded card, the row with its number or
 * tick, the waiting sentence and the block with the code. A row takes its look from the phase it
 * is constructed with and keeps it, so another phase needs another row. The code block is the
 * exception: setCode() replaces its code in place. Child widgets are parented to the piece that
 * shows them, and Qt deletes them with it.
 */
#include "ui/first_launch/first_launch_parts.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_text_label.h"
#include "ui/companion_theme.h"
#include "ui/core/pairing_qr_texts.h"

namespace tandrel::ui {

using Lines = CompanionTextLabel::Lines;

FirstLaunchStepCard::FirstLaunchStepCard(int spacing, QWidget* parent)
    : CompanionCardFrame(parent), column_(new QVBoxLayout(this)) {
  column_->setContentsMargins(12, 12, 12, 12);
  column_->setSpacing(spacing);
  column_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Takes all the width offered, while the height follows the column's content.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

// Children stack from top to bottom in the order of the calls. The layout belongs to the card, so
// adding a child also makes the card its parent and owner.
void FirstLaunchStepCard::add(QWidget* child) { column_->addWidget(child); }

int FirstLaunchStepCard::spacing() const { return column_->spacing(); }

FirstLaunchStepNumber::FirstLaunchStepNumber(int number, bool isCurrent, QWidget* parent)
    : QWidget(parent), number_(number), isCurrent_(isCurrent) {
  // With a fixed square, rect() in paintEvent() is always 22 x 22 and the ellipse comes out as a
  // circle.
  setFixedSize(kSide, kSide);
}

void FirstLaunchStepNumber::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  // Without this the painter's default pen would draw an outline around the circle.
  painter.setPen(Qt::NoPen);
  // The neutral fill is the cards' own, so the secondary digit keeps its
  // contrast on it.
  painter.setBrush(
      CompanionTheme::color(isCurrent_ ? CompanionThemeColor::tint : CompanionThemeColor::cardFill, *this));
  painter.drawEllipse(rect());
  // The circle was drawn without a pen, and text is drawn with the pen, so one has to be set again
  // or the digit would not appear.
  painter.setPen(CompanionTheme::color(isCurrent_ ? CompanionThemeColor::onAccent : CompanionThemeColor::secondaryText,
                                       *this));
  painter.setFont(CompanionTheme::font(CompanionTextStyle::subheadlineEmphasized));
  painter.drawText(rect(), Qt::AlignCenter, QString::number(number_));
}

namespace {

// Done gives a tick; current and upcoming share the number circle, and only current is tinted.
// Number 2 while current is a tinted 2, and the same step once done is a tick that is still
// labelled with number 2.
QWidget* makeIndicator(const app::FirstLaunchStepPhase& phase, QWidget* parent) {
  using Kind = app::FirstLaunchStepPhase::Kind;
  QWidget* indicator = nullptr;
  if (phase.kind == Kind::done) {
    // The numbers' 22 x 22 frame rather than 20 x 20, so that every
    // step's title starts at one x.
    indicator = new QWidget(parent);
    indicator->setFixedSize(FirstLaunchStepNumber::kSide, FirstLaunchStepNumber::kSide);
    auto* centre = new QHBoxLayout(indicator);
    // A layout's default margins would leave the tick less than the 22 x 22 frame.
    centre->setContentsMargins(0, 0, 0, 0);
    auto* tick = new CompanionRowSymbol("checkmark.circle.fill", CompanionThemeColor::success, 17, indicator);
    tick->setObjectName("firstLaunchStepTick");
    centre->addWidget(tick, 0, Qt::AlignCenter);
  } else {
    indicator = new FirstLaunchStepNumber(phase.number, phase.kind == Kind::current, parent);
  }
  // Set on either kind of indicator: the digit is only painted and the tick is a symbol, so
  // neither would tell a screen reader the step or its phase.
  setAccessibilityValue(*indicator, QString::fromStdString(phase.accessibilityValue()));
  indicator->setAccessibleName(QString::fromStdString(app::firstLaunchStepAccessibilityLabel(phase.number)));
  return indicator;
}

}  // namespace

// Lays out indicator, texts and trailing view from left to right. Without a detail, detail_ stays
// null, which callers of detailLabel() must expect, and detailIdentifier is ignored.
FirstLaunchStepRow::FirstLaunchStepRow(app::FirstLaunchStepPhase phase, const QString& title,
                                       const std::optional<QString>& detail,
                                       const std::optional<QString>& detailIdentifier, QWidget* trailing,
                                       QWidget* parent)
    : QWidget(parent), indicator_(makeIndicator(phase, this)) {
  using Kind = app::FirstLaunchStepPhase::Kind;
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(indicator_, 0, Qt::AlignVCenter);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  // Weight and colour follow the phase separately: current is headline in primary, done is body in
  // primary, upcoming is headline in secondary.
  title_ = new CompanionTextLabel(title, phase.kind == Kind::done ? CompanionTextStyle::body : CompanionTextStyle::headline,
                                  phase.kind == Kind::upcoming ? CompanionThemeColor::secondaryText
                                                               : CompanionThemeColor::primaryText,
                                  16, Lines::wrap, this);
  texts->addWidget(title_);
  if (detail) {
    detail_ = new CompanionTextLabel(*detail, CompanionTextStyle::body, CompanionThemeColor::secondaryText, 16,
                                     Lines::wrap, this);
    if (detailIdentifier) detail_->setObjectName(*detailIdentifier);
    texts->addWidget(detail_);
  }
  // The stretch of 1 gives the texts the spare width, which keeps the trailing view at the far
  // edge.
  row->addLayout(texts, 1);
  // Null means no trailing view. Otherwise the row becomes its parent and deletes it.
  if (trailing != nullptr) {
    trailing->setParent(this);
    row->addWidget(trailing, 0, Qt::AlignVCenter);
  }
}

FirstLaunchWaitingLine::FirstLaunchWaitingLine(const QString& text, QWidget* parent, Spinner spinner)
    : QWidget(parent),
      text_(new CompanionTextLabel(text, CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14,
                                   Lines::wrap, this)) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(6);
  if (spinner == Spinner::shown) {
    auto* indicator = new CompanionStatusIndicator(CompanionStatusTone::progress, this);
    // The spinner carries no words; the whole line is announced as its sentence instead.
    hideFromAccessibility(*indicator);
    row->addWidget(indicator, 0, Qt::AlignVCenter);
  }
  row->addWidget(text_, 1);
  combineForAccessibility(*this);
  // Taken from the constructor's text, so a later change through textLabel() has to set this name
  // as well.
  setAccessibleName(text);
}

FirstLaunchCodeBlock::FirstLaunchCodeBlock(const QString& caption, const app::FirstLaunchCode& code,
                                           PairingQRExpiry::Now now, QWidget* parent)
    : QWidget(parent),
      code_(new CompanionTextLabel(QString::fromStdString(code.verificationCode), CompanionTextStyle::largeCode,
                                   CompanionThemeColor::primaryText, 43, Lines::elideRight, this)),
      expiry_(new PairingQRExpiry(code.expiresAt, std::move(now), this)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  // No pointer to the caption is kept: setCode() leaves it as it is.
  column->addWidget(new CompanionTextLabel(caption, CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText,
                                           14, Lines::elideRight, this));
  code_->setObjectName(app::first_launch_id::kCode);
  // The name is separate from the visible text, so the two have to be set together, here and in
  // setCode().
  code_->setAccessibleName(QString::fromStdString(codeAccessibilityLabel(code.verificationCode)));
  code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  column->addWidget(code_);
  // The block sits in a step card, inside its margins.
  expiry_->setOnCardFill(true);
  // Aligned left, the expiry line keeps its own width instead of being stretched across the
  // column.
  column->addWidget(expiry_, 0, Qt::AlignLeft);
}

// Text, spoken name and expiry change in one call. Leaving one out would show a new code with the
// old one's spoken name or deadline. The clock handed over at construction stays in use.
void FirstLaunchCodeBlock::setCode(const app::FirstLaunchCode& code) {
  code_->setText(QString::fromStdString(code.verificationCode));
  code_->setAccessibleName(QString::fromStdString(codeAccessibilityLabel(code.verificationCode)));
  expiry_->setExpiresAt(code.expiresAt);
}

}  // namespace tandrel::ui
