/*
 * Measures contrast in screenshots without knowing what was drawn. Both measurements convert the
 * shot to opaque pixels, clip the region to it and take the most common colour as the background;
 * panelContrast then counts the pixels that differ from it and how many reach a ratio, while
 * inkContrast looks for the one that contrasts most.
 */
#include "ui_rig/panel_contrast.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace tandrel::testing {
namespace {

// Per channel and inclusive: on a #202020 panel #282828 still counts as panel, #292929 as icon.
constexpr int kSameColourTolerance = 8;

// Undoes the sRGB curve; channels from 0 to 10 fall on its straight part.
double linear(int channel) {
  const double c = channel / 255.0;
  return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

double luminance(QRgb colour) {
  return 0.2126 * linear(qRed(colour)) + 0.7152 * linear(qGreen(colour)) + 0.0722 * linear(qBlue(colour));
}

bool differs(QRgb a, QRgb b) {
  return std::abs(qRed(a) - qRed(b)) > kSameColourTolerance || std::abs(qGreen(a) - qGreen(b)) > kSameColourTolerance ||
         std::abs(qBlue(a) - qBlue(b)) > kSameColourTolerance;
}

// On a tie the lowest colour value wins, as the map is sorted and the comparison strict. An empty
// region gives 0.
QRgb mostCommonColour(const QImage& image, QRect region) {
  std::map<QRgb, int> counts;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) ++counts[image.pixel(x, y)];
  }
  QRgb common = 0;
  int most = 0;
  for (const auto& [colour, count] : counts) {
    if (count > most) {
      most = count;
      common = colour;
    }
  }
  return common;
}

}  // namespace

// The order of the colours does not matter. Black and white give 1.05 / 0.05 = 21.
double contrastRatio(QRgb a, QRgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

PanelContrast panelContrast(const QImage& shot, QRect region, double ratio) {
  const QImage image = shot.convertToFormat(QImage::Format_RGB32);
  region &= image.rect();
  PanelContrast result;
  result.panel = mostCommonColour(image, region);
  int reaching = 0;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (!differs(pixel, result.panel)) continue;
      ++result.iconPixels;
      if (contrastRatio(pixel, result.panel) >= ratio) ++reaching;
    }
  }
  // Without icon pixels the share stays 0, which also avoids dividing by zero.
  if (result.iconPixels > 0) result.shareReaching = static_cast<double>(reaching) / result.iconPixels;
  return result;
}

InkContrast inkContrast(const QImage& shot, QRect region) {
  const QImage image = shot.convertToFormat(QImage::Format_RGB32);
  region &= image.rect();
  InkContrast result;
  result.background = mostCommonColour(image, region);
  // A region of one colour, or an empty one, keeps this ink and the ratio 1.
  result.ink = result.background;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      const double ratio = contrastRatio(pixel, result.background);
      if (ratio > result.ratio) {
        result.ratio = ratio;
        result.ink = pixel;
      }
    }
  }
  return result;
}

}  // namespace tandrel::testing
