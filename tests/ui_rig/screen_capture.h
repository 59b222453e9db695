#pragma once

#include <QImage>
#include <QPoint>
#include <QRect>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tandrel::testing {

// The whole X screen as the X server holds it (`import -window root`), in
// ARGB32; null when the capture fails.
QImage captureScreen(const std::string& display);

// Moves the pointer to `point` (screen coordinates) and clicks the left
// button with xdotool, as a user would. Press and release can be apart.
bool clickAt(const std::string& display, QPoint point);
bool pressAt(const std::string& display, QPoint point);
bool releaseButton(const std::string& display);
// xdotool with `arguments` (keys, typing) on `display`; whether it succeeded.
bool xdotool(const std::string& display, const std::string& arguments);

// Compares two images of the same size: a pixel differs when any channel
// differs by more than `channelTolerance`; the images match when at most
// `differingShare` of the pixels differ. With `reach` 1 a pixel differs only
// when no pixel of the other image's 3×3 neighbourhood around it is that
// close, looked up both ways round: an edge drawn a pixel off still
// matches, a stroke drawn lighter, darker or not at all does not.
struct RegionComparison {
  bool matches = false;
  double differingShare = 1.0;
  QImage diff;  // differing pixels red on a faded copy of `actual`
  std::string why;
};
RegionComparison compareRegions(const QImage& actual, const QImage& expected, int channelTolerance,
                                double differingShare, int reach = 0);

// compareRegions as a test assertion. On failure the actual, expected and
// diff images are written to the failure folder (named after `name`) and
// the message says where.
::testing::AssertionResult regionMatches(const std::string& name, const QImage& actual, const QImage& expected,
                                         int channelTolerance = 24, double differingShare = 0.01);

// A screenshot against a reference: each pixel within 6 levels of some pixel
// of the other's 3×3 neighbourhood, both ways round, but for 0.02 % of the
// pixels (a caret). A text colour changed by a dozen levels fails where its
// glyphs' cores are; antialiased edges a pixel off do not.
RegionComparison compareWithReference(const QImage& actual, const QImage& reference);

// compareWithReference of `actual` and the committed reference `name`
// (referenceImage) as a test assertion, leaving images as regionMatches does.
::testing::AssertionResult matchesReference(const std::string& name, const QImage& actual);

// Where failing comparisons leave their images: $TANDREL_BINARY_DIR/ui-failures.
std::filesystem::path uiFailureFolder();

// The committed reference screenshot `name`.png under tests/ui/references,
// or null. With TANDREL_UPDATE_UI_REFERENCES=1 `actual` is written there
// first and returned (to refresh references after a deliberate change).
QImage referenceImage(const std::string& name, const QImage& actual);

// The message bytes zbarimg reads from a QR code in `image`; none when it
// finds none. Needs zbarimg.
std::optional<std::string> decodeQRCode(const QImage& image);

// Whether some pixel in `rect` is within `tolerance` of `color` on every
// channel (a colour probe).
bool regionContainsColor(const QImage& image, QRect rect, QRgb color, int tolerance);

}  // namespace tandrel::testing
