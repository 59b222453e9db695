#pragma once

class QString;
class QWidget;

namespace tandrel::ui {

// Each takes effect only when called before the widget is first announced
// to screen readers (before its text or name is set).

// Keeps a purely decorative widget (a symbol, a divider, the app icon) out
// of what screen readers list.
void hideFromAccessibility(QWidget& widget);
// Announces a label as a heading.
void markAsAccessibilityHeading(QWidget& widget);
// Announces a button as a link.
void markAsAccessibilityLink(QWidget& widget);
// Announces a widget as one group holding its children, each still read.
void markAsAccessibilityGroup(QWidget& widget);

// Makes the widget one element that hides its children and reads `value`
// (a step's "Current", say) after its name; may be called again to change it.
void setAccessibilityValue(QWidget& widget, const QString& value);

}  // namespace tandrel::ui
