#include "ui/settings/settings_form.h"

#include <QAbstractButton>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>

#include "ui/companion_accessibility.h"
#include "ui/companion_text_label.h"

namespace tandrel::ui {

namespace {
constexpr int kCaptionMinimumHeight = 13;
// Tight enough that the tallest tab fits the window without scrolling.
constexpr int kColumnMargin = 8;
constexpr int kSectionSpacing = 6;
constexpr int kSectionMargin = 8;
constexpr int kSectionTopMargin = 4;  // below the section's title
constexpr int kRowSpacing = 4;
}  // namespace

QVBoxLayout* makeTabColumn(QWidget* tab) {
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(kColumnMargin, kColumnMargin, kColumnMargin, kColumnMargin);
  column->setSpacing(kSectionSpacing);
  return column;
}

QFormLayout* addSection(QVBoxLayout* column, const QString& title) {
  auto* box = new QGroupBox(title);
  auto* form = new QFormLayout(box);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setContentsMargins(kSectionMargin, kSectionTopMargin, kSectionMargin, kSectionMargin);
  form->setVerticalSpacing(kRowSpacing);
  column->addWidget(box);
  return form;
}

void addButtonRow(QFormLayout* section, QAbstractButton* button) {
  section->addRow(button);
  // An aligned item keeps its widget at its size hint inside the full row.
  section->setAlignment(button, Qt::AlignLeft | Qt::AlignVCenter);
}

void alignValueColumns(QWidget& tab) {
  const QList<QFormLayout*> sections = tab.findChildren<QFormLayout*>();
  int width = 0;
  for (QFormLayout* section : sections) {
    for (int row = 0; row < section->rowCount(); ++row) {
      if (QLayoutItem* label = section->itemAt(row, QFormLayout::LabelRole)) {
        width = std::max(width, label->sizeHint().width());
      }
    }
  }
  for (QFormLayout* section : sections) {
    for (int row = 0; row < section->rowCount(); ++row) {
      QLayoutItem* label = section->itemAt(row, QFormLayout::LabelRole);
      if (label != nullptr && label->widget() != nullptr) label->widget()->setMinimumWidth(width);
    }
  }
}

CompanionTextLabel* makeCaption(const QString& text, bool warning) {
  return new CompanionTextLabel(text, CompanionTextStyle::caption,
                                warning ? CompanionThemeColor::warning : CompanionThemeColor::secondaryText,
                                kCaptionMinimumHeight, CompanionTextLabel::Lines::wrap);
}

CompanionTextLabel* addValueRow(QFormLayout* section, const QString& title, const QString& value) {
  // One element: the value read as "title", described by the value; the
  // title label beside it is not read again.
  auto* heading = new QLabel;
  hideFromAccessibility(*heading);
  heading->setText(title);
  auto* label = new CompanionTextLabel(value, CompanionTextStyle::body, CompanionThemeColor::secondaryText, 0,
                                       CompanionTextLabel::Lines::elideRight);
  label->setAccessibleName(title);
  label->setAccessibleDescription(value);
  section->addRow(heading, label);
  return label;
}

void setTextIfChanged(CompanionTextLabel* label, const QString& text) {
  if (label->text() == text) return;
  label->setText(text);
  // A value row's description follows its value; any other label is read
  // by its text alone.
  if (!label->accessibleName().isEmpty()) label->setAccessibleDescription(text);
}

}  // namespace tandrel::ui
