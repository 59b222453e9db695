/*
 * Finds the visible texts and symbols below a widget and measures how strongly each stands out in
 * a picture of it. measureInk walks root's descendants, probesOf turns each into regions with the
 * ratio it must reach, and inkContrast reads background and ink from the pixels of each region.
 * Place, wording and required ratio come from the live widgets and the colours from the image
 * alone, so the image must show root in its present state, one image pixel to one widget pixel.
 * Nothing is judged here: ratio and required are handed back side by side for the caller to
 * compare.
 */
#include "ui_rig/ink_probes.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <QTabBar>

#include <cstdio>

#include "ui/companion_action_row.h"
#include "ui/companion_link_button.h"
#include "ui/companion_push_button.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_text_label.h"
#include "ui/first_launch/first_launch_parts.h"
#include "ui_rig/panel_contrast.h"

namespace tandrel::testing {
namespace {

using ui::CompanionThemeColor;

struct Probe {
  QRect region;  // in root's pixels
  double required;
  std::string what;
};

// Both code styles count as large and need 3.0; the other styles need 4.5.
bool isLarge(ui::CompanionTextStyle style) {
  return style == ui::CompanionTextStyle::code || style == ui::CompanionTextStyle::largeCode;
}

// Gives for example `QLabel title "Ready"`; an empty object name or text is left out, and the text
// is cut at 40 characters.
std::string describe(const QWidget& widget, const QString& text) {
  std::string name = widget.metaObject()->className();
  if (!widget.objectName().isEmpty()) name += " " + widget.objectName().toStdString();
  if (!text.isEmpty()) name += " \"" + text.left(40).toStdString() + "\"";
  return name;
}

// A widget's area in root, grown a little so that a small symbol's
// background still outnumbers it, or shrunk into a control's face; only
// what a scrolled or clipped parent lets show.
QRect placed(const QWidget& widget, const QWidget& root, int grow) {
  // visibleRegion is in the widget's own coordinates, hence the mapping; mapTo needs root to be an
  // ancestor. With grow 2 a 100x20 area at (10, 10) becomes 104x24 at (8, 8), with grow -4 it
  // becomes 92x12 at (14, 14).
  const QRect shown = widget.visibleRegion().boundingRect();
  return QRect(widget.mapTo(&root, shown.topLeft()), shown.size()).adjusted(-grow, -grow, grow, grow);
}

// The first matching branch wins: the kit's types are tried before the standard Qt classes, so a
// widget that is both is held to the kit's ratio. A widget of no listed kind gives no probe.
std::vector<Probe> probesOf(const QWidget& widget, const QWidget& root) {
  std::vector<Probe> probes;
  // The region is also empty for a widget scrolled out of sight, and for one that has not been
  // shown yet, so root has to be shown before it is measured.
  if (!widget.isVisibleTo(&root) || !widget.isEnabled() || widget.visibleRegion().isEmpty()) return probes;
  // A pressed button dims on purpose while the pointer holds it.
  if (auto* button = qobject_cast<const QAbstractButton*>(&widget); button != nullptr && button->isDown())
    return probes;
  // For widgets measured as a whole. Group boxes and tabs push their own regions, since their
  // titles cover just a part of them.
  const auto add = [&](int grow, double required, const QString& text) {
    probes.push_back({placed(widget, root, grow), required, describe(widget, text)});
  };
  if (auto* label = dynamic_cast<const ui::CompanionTextLabel*>(&widget)) {
    // Blank text leaves no ink: the region would measure 1:1 and look like a failure.
    if (label->shownText().trimmed().isEmpty()) return probes;
    // The accent is asked first, so a label in a code style needs 3.7 in the accent colour but 3.0
    // in another.
    add(2,
        label->colorToken() == CompanionThemeColor::accent ? kFixedAccentContrast
        : isLarge(label->textStyle())                      ? kLargeOrSymbolContrast
                                                           : kTextContrast,
        label->shownText());
  } else if (auto* symbol = dynamic_cast<const ui::CompanionRowSymbol*>(&widget)) {
    add(2, symbol->colorToken() == CompanionThemeColor::accent ? kFixedAccentContrast : kLargeOrSymbolContrast,
        QString::fromStdString(symbol->name()));
  } else if (auto* indicator = dynamic_cast<const ui::CompanionStatusIndicator*>(&widget)) {
    // The most common colour is taken for the background, so the margin has to outnumber the
    // symbol. A solid 10x10 one grown by 4 lies in 18x18 pixels, 224 of them margin; grown by 2 it
    // would have 96 against its own 100.
    add(4, kLargeOrSymbolContrast, QString::fromLatin1(ui::statusToneName(indicator->tone())));
  } else if (auto* number = dynamic_cast<const ui::FirstLaunchStepNumber*>(&widget)) {
    // The digit on its circle: the circle's middle.
    add(-5, number->isCurrent() ? kFixedOnTintContrast : kTextContrast, {});
  } else if (dynamic_cast<const ui::CompanionActionRow*>(&widget) != nullptr ||
             dynamic_cast<const ui::CompanionLinkButton*>(&widget) != nullptr) {
    // The static_cast is unchecked: both types must stay derived from QAbstractButton.
    add(0, kFixedAccentContrast, static_cast<const QAbstractButton&>(widget).text());
  } else if (auto* tinted = dynamic_cast<const ui::CompanionPushButton*>(&widget)) {
    // Shrunk to stay on the tint: a pixel of the edge or of the card around it could contrast more
    // with the tint than the title does and be taken for the ink.
    add(-4, kFixedOnTintContrast, tinted->text());
  } else if (auto* button = qobject_cast<const QPushButton*>(&widget)) {
    // Inside the bevel: the title on the button's face.
    if (!button->text().isEmpty()) add(-4, kTextContrast, button->text());
  } else if (auto* field = qobject_cast<const QLineEdit*>(&widget)) {
    // A field showing just its placeholder has an empty text() and is passed over.
    if (!field->text().isEmpty()) add(-3, kTextContrast, field->text());
  } else if (auto* plain = qobject_cast<const QLabel*>(&widget)) {
    if (!plain->text().isEmpty()) add(2, kTextContrast, plain->text());
  } else if (auto* box = qobject_cast<const QGroupBox*>(&widget)) {
    // Only the style knows where the title sits, so it is asked with an option that holds the same
    // title and the label subcontrol. Its answer is in the box's coordinates, and is clipped there
    // before it moves to root's.
    QStyleOptionGroupBox option;
    option.initFrom(box);
    option.text = box->title();
    option.subControls = QStyle::SC_GroupBoxLabel;
    const QRect title = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box) &
                        box->visibleRegion().boundingRect();
    if (!box->title().isEmpty() && !title.isEmpty())
      probes.push_back({title.translated(box->mapTo(&root, QPoint(0, 0))).adjusted(-2, -2, 2, 2), kTextContrast,
                        describe(widget, box->title())});
  } else if (auto* tabs = qobject_cast<const QTabBar*>(&widget)) {
    for (int index = 0; index < tabs->count(); ++index) {
      // The title beside the tab's icon, inside its frame.
      const QRect tab = (tabs->tabRect(index) & tabs->visibleRegion().boundingRect())
                            .translated(tabs->mapTo(&root, QPoint(0, 0)));
      // The insets below take 24 + 4 = 28 pixels of width, so a tab of 28 leaves nothing to
      // measure and one of 29 a single column. A tab scrolled out of view has width 0 here and is
      // skipped too.
      if (tab.width() <= 28) continue;
      probes.push_back({tab.adjusted(24, 4, -4, -4), kTextContrast, describe(widget, tabs->tabText(index))});
    }
  }
  return probes;
}

}  // namespace

// findChildren goes down through all levels but leaves out root itself. One widget may add several
// measures, as a tab bar does for its tabs.
std::vector<InkMeasure> measureInk(const QWidget& root, const QImage& image) {
  std::vector<InkMeasure> measures;
  for (const QWidget* widget : root.findChildren<QWidget*>()) {
    for (const Probe& probe : probesOf(*widget, root)) {
      const InkContrast contrast = inkContrast(image, probe.region);
      measures.push_back({probe.what, contrast.ink, contrast.background, contrast.ratio, probe.required});
    }
  }
  return measures;
}

// The mask drops the alpha byte, so 0xff336699 prints as #336699.
std::string describeInk(const InkMeasure& measure) {
  char colours[96];
  std::snprintf(colours, sizeof colours, ", ink #%06x on #%06x: %.2f:1 (needs %.1f)", measure.ink & 0xffffffu,
                measure.background & 0xffffffu, measure.ratio, measure.required);
  return measure.what + colours;
}

}  // namespace tandrel::testing
