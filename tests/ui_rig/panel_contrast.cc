#include "ui_rig/panel_contrast.h"

#include <cmath>
#include <cstdlib>
#include <map>

namespace tandrel::testing {
namespace {

constexpr int kSameColourTolerance = 8;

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

}  // namespace

double contrastRatio(QRgb a, QRgb b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

PanelContrast panelContrast(const QImage& shot, QRect region, double ratio) {
  const QImage image = shot.convertToFormat(QImage::Format_RGB32);
  region &= image.rect();
  std::map<QRgb, int> counts;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) ++counts[image.pixel(x, y)];
  }
  PanelContrast result;
  int most = 0;
  for (const auto& [colour, count] : counts) {
    if (count > most) {
      most = count;
      result.panel = colour;
    }
  }
  int reaching = 0;
  for (int y = region.top(); y <= region.bottom(); ++y) {
    for (int x = region.left(); x <= region.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (!differs(pixel, result.panel)) continue;
      ++result.iconPixels;
      if (contrastRatio(pixel, result.panel) >= ratio) ++reaching;
    }
  }
  if (result.iconPixels > 0) result.shareReaching = static_cast<double>(reaching) / result.iconPixels;
  return result;
}

}  // namespace tandrel::testing
