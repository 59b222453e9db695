/*
 * Stacks a title, a card and a note in one column. The constructor creates both labels empty and
 * leaves their text and visibility to setTitle and setNote, which can be called again later. Rows
 * go into a separate layout on the card.
 */
#include "ui/companion_group.h"

#include <QVBoxLayout>

#include "ui/companion_accessibility.h"
#include "ui/companion_card_frame.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

// rows_ is built on card_, so card_ has to stay declared before rows_ in the class: members are
// initialised in declaration order.
CompanionGroup::CompanionGroup(const std::optional<QString>& title, const std::optional<QString>& note,
                               QWidget* parent)
    : QWidget(parent),
      title_(new CompanionTextLabel({}, CompanionTextStyle::subheadlineEmphasized, CompanionThemeColor::secondaryText,
                                    14, CompanionTextLabel::Lines::elideRight, this)),
      card_(new CompanionCardFrame(this)),
      rows_(new QVBoxLayout(card_)),
      note_(new CompanionTextLabel({}, CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText, 14,
                                   CompanionTextLabel::Lines::wrap, this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(6);
  title_->setContentsMargins(12, 0, 12, 0);
  markAsAccessibilityGroup(*this);
  markAsAccessibilityHeading(*title_);
  note_->setContentsMargins(12, 0, 12, 0);
  rows_->setContentsMargins(12, 0, 12, 0);
  rows_->setSpacing(0);
  layout->addWidget(title_);
  layout->addWidget(card_);
  layout->addWidget(note_);
  setTitle(title);
  setNote(note);
}

// The layout makes the row a child of the card, which then owns it.
void CompanionGroup::addRow(QWidget* row) { rows_->addWidget(row); }

void CompanionGroup::setTitle(const std::optional<QString>& title) {
  title_->setText(title.value_or(QString()));
  // Visibility follows the presence of a value, not its length: an empty string still keeps the
  // label's place, while nullopt hides it and the layout closes the gap.
  title_->setVisible(title.has_value());
}

void CompanionGroup::setNote(const std::optional<QString>& note) {
  note_->setText(note.value_or(QString()));
  note_->setVisible(note.has_value());
}

}  // namespace tandrel::ui
