#include "ui/settings/settings_form.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include "ui/companion_text_label.h"

namespace tandrel::ui {

namespace {
constexpr int kCaptionMinimumHeight = 13;
}

QVBoxLayout* makeTabColumn(QWidget* tab) {
  auto* column = new QVBoxLayout(tab);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(12);
  return column;
}

QFormLayout* addSection(QVBoxLayout* column, const QString& title) {
  auto* box = new QGroupBox(title);
  auto* form = new QFormLayout(box);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  column->addWidget(box);
  return form;
}

CompanionTextLabel* makeCaption(const QString& text, bool warning) {
  return new CompanionTextLabel(text, CompanionTextStyle::caption,
                                warning ? CompanionThemeColor::warning : CompanionThemeColor::secondaryText,
                                kCaptionMinimumHeight, CompanionTextLabel::Lines::wrap);
}

CompanionTextLabel* addValueRow(QFormLayout* section, const QString& title, const QString& value) {
  auto* label = new CompanionTextLabel(value, CompanionTextStyle::body, CompanionThemeColor::secondaryText, 0,
                                       CompanionTextLabel::Lines::elideRight);
  label->setAccessibleName(title);
  label->setAccessibleDescription(value);
  section->addRow(title, label);
  return label;
}

void setTextIfChanged(CompanionTextLabel* label, const QString& text) {
  if (label->text() == text) return;
  label->setText(text);
  label->setAccessibleDescription(text);
}

}  // namespace tandrel::ui
