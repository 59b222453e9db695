/*
 * Works a real X display from outside the program and checks the pictures taken of it. Mouse
 * actions go through xdotool and captures through ImageMagick's import. For a reference check,
 * referenceImage loads the stored picture, compareRegions counts the differing pixels and paints
 * them into a diff, and asAssertion turns the result into a test outcome, saving the images on
 * failure. A QR code is read by handing the image to zbarDecode as PNG bytes.
 */
#include "ui_rig/screen_capture.h"

#include <QBuffer>
#include <QColor>
#include <QPainter>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "support/test_environment.h"
#include "support/zbar_decode.h"

namespace tandrel::testing {
// True means that xdotool exited with 0, not that the program has handled the event yet: wait for
// the effect before checking it. The arguments reach the shell as they are and may chain several
// xdotool commands.
bool xdotool(const std::string& display, const std::string& arguments) {
  return runShell("DISPLAY=" + display + " xdotool " + arguments + " >/dev/null 2>&1") == 0;
}

namespace {

std::string point(QPoint at) { return std::to_string(at.x()) + " " + std::to_string(at.y()); }

}  // namespace

QImage captureScreen(const std::string& display) {
  TempDir folder;
  const auto file = folder.path() / "screen.png";
  if (runShell("import -display " + display + " -window root png:" + file.string() + " 2>/dev/null") != 0) return {};
  QImage image(QString::fromStdString(file.string()));
  // One fixed format, whatever the PNG was loaded as; a failed load stays null.
  return image.isNull() ? image : image.convertToFormat(QImage::Format_ARGB32);
}

// --sync waits for the pointer to arrive, so that the click lands at the new place.
bool clickAt(const std::string& display, QPoint at) {
  return xdotool(display, "mousemove --sync " + point(at) + " click 1");
}

// The button stays down until releaseButton, so each press needs one, even when a test ends early.
bool pressAt(const std::string& display, QPoint at) {
  return xdotool(display, "mousemove --sync " + point(at) + " mousedown 1");
}

bool releaseButton(const std::string& display) { return xdotool(display, "mouseup 1"); }

namespace {

// The tolerance is inclusive and applies to each channel by itself; alpha is ignored.
bool near(QRgb a, QRgb b, int tolerance) {
  return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
         std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Whether some pixel of `image` within `reach` of (x, y) is near `pixel`.
bool nearAround(const QImage& image, int x, int y, QRgb pixel, int tolerance, int reach) {
  // The square is clamped to the image: reach 1 looks at 9 pixels inside and 4 in a corner.
  for (int row = std::max(0, y - reach); row <= std::min(image.height() - 1, y + reach); ++row) {
    // Reading the line as QRgb needs a 32-bit format, which compareRegions ensures by converting
    // both images first.
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(row));
    for (int column = std::max(0, x - reach); column <= std::min(image.width() - 1, x + reach); ++column)
      if (near(line[column], pixel, tolerance)) return true;
  }
  return false;
}

}  // namespace

// Missing images or unequal sizes end it early, with why set, matches left as it was and no diff
// painted. Otherwise differingShare is the largest share of differing pixels that still matches,
// and reach how far a pixel may have moved.
RegionComparison compareRegions(const QImage& actualImage, const QImage& expectedImage, int channelTolerance,
                                double differingShare, int reach) {
  RegionComparison result;
  if (actualImage.isNull() || expectedImage.isNull()) {
    result.why = "an image is missing";
    return result;
  }
  if (actualImage.size() != expectedImage.size()) {
    std::ostringstream why;
    why << "sizes differ: " << actualImage.width() << "x" << actualImage.height() << " against "
        << expectedImage.width() << "x" << expectedImage.height();
    result.why = why.str();
    return result;
  }
  const QImage actual = actualImage.convertToFormat(QImage::Format_ARGB32);
  const QImage expected = expectedImage.convertToFormat(QImage::Format_ARGB32);
  result.diff = actual;
  {
    // White at 190 of 255 covers about three quarters of the picture, so the red marks stand out.
    // The block ends the painter before setPixel writes to the same image.
    QPainter fade(&result.diff);
    fade.fillRect(result.diff.rect(), QColor(255, 255, 255, 190));
  }
  long long differing = 0;
  for (int y = 0; y < actual.height(); ++y) {
    const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
    const auto* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
    for (int x = 0; x < actual.width(); ++x) {
      if (near(a[x], e[x], channelTolerance)) continue;
      // Both directions are needed. If a black dot on white is missing from actual, the white
      // pixel there has white neighbours in expected and would be excused; but the dot's black is
      // nowhere near in actual, so it counts. A line shifted by one pixel passes both ways with
      // reach 1.
      if (reach > 0 && nearAround(expected, x, y, a[x], channelTolerance, reach) &&
          nearAround(actual, x, y, e[x], channelTolerance, reach))
        continue;
      ++differing;
      result.diff.setPixel(x, y, qRgb(255, 0, 0));
    }
  }
  // Multiplied as doubles, so that a large image cannot overflow int.
  const double total = static_cast<double>(actual.width()) * actual.height();
  result.differingShare = total > 0 ? static_cast<double>(differing) / total : 0.0;
  result.matches = result.differingShare <= differingShare;
  if (!result.matches) {
    std::ostringstream why;
    why << differing << " of " << static_cast<long long>(total) << " pixels differ by more than " << channelTolerance;
    if (reach > 0) why << " from every pixel within " << reach;
    result.why = why.str();
  }
  return result;
}

std::filesystem::path uiFailureFolder() {
  // CTest's discovered tests keep only the first variable of ENVIRONMENT,
  // so the build tree is also compiled in: never the source tree.
  const char* binary = std::getenv("TANDREL_BINARY_DIR");
  return std::filesystem::path(binary != nullptr ? binary : TANDREL_BUILD_TREE) / "ui-failures";
}

namespace {

::testing::AssertionResult asAssertion(const std::string& name, const QImage& actual, const QImage& expected,
                                       const RegionComparison& comparison) {
  if (comparison.matches) return ::testing::AssertionSuccess();
  // A folder that cannot be made must not hide the comparison's own failure, so the error is
  // dropped.
  std::error_code ignored;
  std::filesystem::create_directories(uiFailureFolder(), ignored);
  const std::string base = (uiFailureFolder() / name).string();
  if (!actual.isNull()) actual.save(QString::fromStdString(base + "-actual.png"));
  if (!expected.isNull()) expected.save(QString::fromStdString(base + "-expected.png"));
  if (!comparison.diff.isNull()) comparison.diff.save(QString::fromStdString(base + "-diff.png"));
  return ::testing::AssertionFailure() << name << ": " << comparison.why << "; images in " << base << "-*.png";
}

}  // namespace

::testing::AssertionResult regionMatches(const std::string& name, const QImage& actual, const QImage& expected,
                                         int channelTolerance, double differingShare) {
  return asAssertion(name, actual, expected, compareRegions(actual, expected, channelTolerance, differingShare));
}

// Allows 6 steps per channel, a shift of one pixel and 0.02 % of the pixels beyond that: in a
// 400x300 image 24 may differ, 25 may not.
RegionComparison compareWithReference(const QImage& actual, const QImage& reference) {
  return compareRegions(actual, reference, 6, 0.0002, 1);
}

::testing::AssertionResult matchesReference(const std::string& name, const QImage& actual) {
  // Loaded before comparing, because this call may first rewrite the reference from actual.
  const QImage reference = referenceImage(name, actual);
  return asAssertion(name, actual, reference, compareWithReference(actual, reference));
}

std::optional<std::string> decodeQRCode(const QImage& image) {
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // A null image cannot be saved and ends here.
  if (!image.save(&buffer, "PNG")) return std::nullopt;
  return zbarDecode(base::ByteView(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                   static_cast<std::size_t>(png.size())));
}

// With the variable set to exactly "1", a non-null actual replaces the stored file and is then
// read back, so the check compares it with itself. A file that does not exist gives a null image,
// which compareRegions reports as missing.
QImage referenceImage(const std::string& name, const QImage& actual) {
  const auto path = sourceDir() / "tests" / "ui" / "references" / (name + ".png");
  const char* update = std::getenv("TANDREL_UPDATE_UI_REFERENCES");
  if (update != nullptr && std::string(update) == "1" && !actual.isNull()) {
    std::filesystem::create_directories(path.parent_path());
    actual.save(QString::fromStdString(path.string()), "PNG");
  }
  QImage image(QString::fromStdString(path.string()));
  return image;
}

bool regionContainsColor(const QImage& image, QRect rect, QRgb color, int tolerance) {
  // Clipping keeps pixel() within the image; a rect wholly outside leaves nothing to visit and
  // gives false.
  const QRect inside = rect.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); ++y) {
    for (int x = inside.left(); x <= inside.right(); ++x) {
      const QRgb pixel = image.pixel(x, y);
      if (std::abs(qRed(pixel) - qRed(color)) <= tolerance && std::abs(qGreen(pixel) - qGreen(color)) <= tolerance &&
          std::abs(qBlue(pixel) - qBlue(color)) <= tolerance)
        return true;
    }
  }
  return false;
}

}  // namespace tandrel::testing
