#pragma once

#include <QString>

class QAbstractButton;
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
// A "title: value" row whose value label is returned; every value is drawn
// in the body font and the secondary colour. Screen readers meet one element
// named by the title and described by the value.
CompanionTextLabel* addValueRow(QFormLayout* section, const QString& title, const QString& value = {});
// A row holding `button` at its natural width, on the leading side.
void addButtonRow(QFormLayout* section, QAbstractButton* button);
// Gives the label column of every section of `tab` the width of the widest
// label, so that the tab's values start at one x. Call once the rows exist.
void alignValueColumns(QWidget& tab);
// Sets a label's text only when it changed, so an unchanged render does
// nothing; a value row's description follows.
void setTextIfChanged(CompanionTextLabel* label, const QString& text);

}  // namespace tandrel::ui
