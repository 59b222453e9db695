#include "ui/companion_notice.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/companion_link_button.h"
#include "ui/companion_push_button.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_text_label.h"
#include "ui/url_opener.h"

namespace tandrel::ui {

CompanionNotice::CompanionNotice(CompanionNoticeSpec spec, UrlOpener& opener, QWidget* parent)
    : CompanionCardFrame(parent),
      spec_(std::move(spec)),
      opener_(opener),
      symbol_(new CompanionRowSymbol(spec_.symbol, spec_.symbolColor, std::nullopt, this)) {
  auto* row = new QHBoxLayout(this);
  row->setSpacing(8);
  row->addWidget(symbol_, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  row->addLayout(column, 1);
  if (spec_.title) {
    title_ = new CompanionTextLabel(QString::fromStdString(*spec_.title), CompanionTextStyle::headline,
                                    CompanionThemeColor::primaryText, 16, CompanionTextLabel::Lines::wrap, this);
    column->addWidget(title_);
  }
  if (spec_.message) {
    const NoticeMessageStyle style = noticeMessageStyle(spec_.title.has_value());
    message_ = new CompanionTextLabel(QString::fromStdString(*spec_.message), style.style, style.color,
                                      style.minimumHeight, CompanionTextLabel::Lines::wrap, this);
    column->addWidget(message_);
  }
  if (spec_.action && spec_.action->kind == CompanionNoticeAction::Kind::link) {
    link_ = new CompanionLinkButton(QString::fromStdString(spec_.action->label), this);
    QObject::connect(link_, &QAbstractButton::clicked, this, [this] { opener_.open(spec_.action->destination); });
    column->addWidget(link_, 0, Qt::AlignLeft);
  } else if (spec_.action) {
    button_ = new CompanionPushButton(QString::fromStdString(spec_.action->label), this);
    QObject::connect(button_, &QPushButton::clicked, this, [this] {
      if (spec_.action->perform) spec_.action->perform();
    });
    auto* padded = new QVBoxLayout;
    padded->setContentsMargins(0, 4, 0, 4);
    padded->addWidget(button_, 0, Qt::AlignLeft);
    column->addLayout(padded);
  }
  column->addStretch(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setHasCard(spec_.hasCard);
}

void CompanionNotice::setHasCard(bool hasCard) {
  spec_.hasCard = hasCard;
  const int padding = hasCard ? 12 : 0;
  layout()->setContentsMargins(padding, padding, padding, padding);
  setFilled(hasCard);
}

}  // namespace tandrel::ui
