#pragma once

#include <QImage>
#include <QRgb>
#include <QWidget>

#include <string>
#include <vector>

namespace tandrel::testing {

// WCAG's thresholds: text, and large text or symbols.
inline constexpr double kTextContrast = 4.5;
inline constexpr double kLargeOrSymbolContrast = 3.0;
// Two colours the look fixes exactly are held to their own ratios: the
// accent (action rows, links, the streaming-test symbol) on a card, the
// lower of the two appearances, and white on the tint (prominent buttons,
// the current step's number).
inline constexpr double kFixedAccentContrast = 3.7;
inline constexpr double kFixedOnTintContrast = 3.4;

struct InkMeasure {
  std::string what;  // class, object name and text
  QRgb ink = 0;
  QRgb background = 0;
  double ratio = 1;
  double required = 0;
};

// Every text and symbol of `root` whose colour the kit or the palette
// chooses, measured in `image` (root as drawn, at its own coordinates):
// the kit's labels, symbols, status dots, step numbers, action rows, links
// and buttons, and the standard controls' texts (buttons, fields, plain
// labels, group titles, tab titles). Hidden and disabled widgets are left
// out.
std::vector<InkMeasure> measureInk(const QWidget& root, const QImage& image);

// "what, ink #rrggbb on #rrggbb: r:1 (needs n)".
std::string describeInk(const InkMeasure& measure);

}  // namespace tandrel::testing
