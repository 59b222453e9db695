#pragma once

#include <QString>

class QFormLayout;
class QGroupBox;
class QLayout;
class QVBoxLayout;
class QWidget;

namespace tandrel::ui {

class CompanionTextLabel;

// The pieces every settings tab is made of: titled sections in a column,
// labelled rows and caption lines.
QVBoxLayout* makeTabColumn(QWidget* tab);
QFormLayout* addSection(QVBoxLayout* column, const QString& title);
// A caption line (caption font, at least 13 px high), secondary unless
// `warning`; it wraps.
CompanionTextLabel* makeCaption(const QString& text, bool warning = false);
// A "title: value" row whose value label is returned.
CompanionTextLabel* addValueRow(QFormLayout* section, const QString& title, const QString& value = {});
// Sets a label's text only when it changed, so an unchanged render does nothing.
void setTextIfChanged(CompanionTextLabel* label, const QString& text);

}  // namespace tandrel::ui
