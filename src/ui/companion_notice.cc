/*
 * Builds a notice from a content value: a symbol at the left, and beside it a column holding the
 * optional title, message and action. The constructor creates the parts once and leaves the null
 * pointers of absent ones alone. Click handlers read the stored content when they run, and
 * setHasCard later changes only the margins and the fill.
 */
#include "ui/companion_notice.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/companion_link_button.h"
#include "ui/companion_push_button.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_text_label.h"
#include "ui/url_opener.h"

namespace tandrel::ui {

// The content parameter is moved from first, so what follows reads content_ instead. content_ must
// stay declared before symbol_, whose initialiser uses it.
CompanionNotice::CompanionNotice(CompanionNoticeContent content, UrlOpener& opener, QWidget* parent)
    : CompanionCardFrame(parent),
      content_(std::move(content)),
      opener_(opener),
      symbol_(new CompanionRowSymbol(content_.symbol, content_.symbolColor, std::nullopt, this)) {
  auto* row = new QHBoxLayout(this);
  row->setSpacing(8);
  row->addWidget(symbol_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  row->addLayout(column, 1);
  if (content_.title) {
    title_ = new CompanionTextLabel(QString::fromStdString(*content_.title), CompanionTextStyle::headline,
                                    CompanionThemeColor::primaryText, 16, CompanionTextLabel::Lines::wrap, this);
    column->addWidget(title_);
  }
  if (content_.message) {
    // The message's style depends on whether a title stands above it.
    const NoticeMessageStyle style = noticeMessageStyle(content_.title.has_value());
    message_ = new CompanionTextLabel(QString::fromStdString(*content_.message), style.style, style.color,
                                      style.minimumHeight, CompanionTextLabel::Lines::wrap, this);
    column->addWidget(message_);
  }
  if (content_.action && content_.action->kind == CompanionNoticeAction::Kind::link) {
    link_ = new CompanionLinkButton(QString::fromStdString(content_.action->label), this);
    QObject::connect(link_, &QAbstractButton::clicked, this, [this] { opener_.open(content_.action->destination); });
    column->addWidget(link_, 0, Qt::AlignLeft);
  } else if (content_.action) {
    // An action of a kind other than link becomes a button.
    button_ = new CompanionPushButton(QString::fromStdString(content_.action->label), this);
    QObject::connect(button_, &QPushButton::clicked, this, [this] {
      // Calling an empty std::function throws, so an action without a callback makes the click do
      // nothing.
      if (content_.action->perform) content_.action->perform();
    });
    auto* padded = new QVBoxLayout;
    // These margins add to the column's spacing of 4, so the button sits 8 below the text above
    // it.
    padded->setContentsMargins(0, 4, 0, 4);
    padded->addWidget(button_, 0, Qt::AlignLeft);
    column->addLayout(padded);
  }
  column->addStretch(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  // Runs last because setHasCard needs the layout installed above.
  setHasCard(content_.hasCard);
}

// Without a card the padding drops to 0, so the content lines up with the notice's own edges; with
// one it stays 12 away from them.
void CompanionNotice::setHasCard(bool hasCard) {
  content_.hasCard = hasCard;
  const int padding = hasCard ? 12 : 0;
  layout()->setContentsMargins(padding, padding, padding, padding);
  setFilled(hasCard);
}

}  // namespace tandrel::ui
