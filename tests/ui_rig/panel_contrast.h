#pragma once

#include <QImage>
#include <QRect>
#include <QRgb>

namespace tandrel::testing {

// WCAG 2 contrast ratio of two opaque colours (relative luminance of the
// sRGB channels), from 1 to 21.
double contrastRatio(QRgb a, QRgb b);

// How an icon drawn on a panel stands out in a screenshot: the panel's
// colour is the most common one in `region`; the icon is every pixel there
// that differs from it by more than a little on some channel.
struct PanelContrast {
  QRgb panel = 0;
  int iconPixels = 0;
  double shareReaching = 0;  // of the icon's pixels, those at `ratio` or more
};
PanelContrast panelContrast(const QImage& shot, QRect region, double ratio);

// How text or a symbol stands out from what it is drawn on: the background
// is the most common colour of `region`, the ink the pixel there that
// contrasts most with it (a glyph's fully covered pixels; anti-aliased
// edges only lie between the two).
struct InkContrast {
  QRgb background = 0;
  QRgb ink = 0;
  double ratio = 1;
};
InkContrast inkContrast(const QImage& shot, QRect region);

}  // namespace tandrel::testing
