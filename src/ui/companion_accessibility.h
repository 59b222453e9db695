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
// Announces a widget (a spinner that is otherwise decorative) as a busy
// indicator read by its accessible name.
void markAsAccessibilityBusyIndicator(QWidget& widget);
// Announces a widget as an image read by its accessible name.
void markAsAccessibilityImage(QWidget& widget);
// Keeps a widget that only lays out its children (a row holding a switch)
// nameless: left alone, Qt names it after the group box around it.
void markAsAccessibilityLayout(QWidget& widget);

// Makes the widget one element, read by its accessible name, whose children
// are not read again (a row that shows its name in a label, say).
void combineForAccessibility(QWidget& widget);

// Makes the widget one element that hides its children and reads `value`
// (a step's "Current", say) after its name, as its description: a label has
// no value a screen reader reads. May be called again to change it, which is
// announced.
void setAccessibilityValue(QWidget& widget, const QString& value);

}  // namespace tandrel::ui
