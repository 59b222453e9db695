/*
 * Checks the pairing image from the outside, with tools that had no part in writing it. One test
 * has zbarimg read the link back; another decodes the PNG to grey pixels with libpng and compares
 * its layout with the module count that libqrencode gives for the same link. The remaining tests
 * cover repeatability and links for which no image can be made.
 */
#include "platform/qrencode/pairing_qr_image.h"

#include <gtest/gtest.h>

#include <png.h>
#include <qrencode.h>


#include "support/test_environment.h"
#include "support/zbar_decode.h"

namespace tandrel::platform {
namespace {

struct Grey {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
  // Rows follow each other without padding. The cast widens the product before it could overflow
  // 32 bits. There is no range check, so callers keep x and y inside the image.
  std::uint8_t at(std::uint32_t x, std::uint32_t y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
};

// Decodes with libpng's own reader, independently of how the image was written.
std::optional<Grey> decodePng(const base::Bytes& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  image.format = PNG_FORMAT_GRAY;
  // PNG_IMAGE_SIZE depends on the format, so that must be set first. Grey takes one byte a pixel,
  // and the row stride of 0 below means tightly packed rows, as `at` expects.
  Grey grey{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (!png_image_finish_read(&image, nullptr, grey.pixels.data(), 0, nullptr)) return std::nullopt;
  return grey;
}

// Version 0 lets the library choose the smallest code that fits. Returns 0 when there is no code;
// QRcode_free takes null.
int modulesOf(std::string_view link) {
  QRcode* code =
      QRcode_encodeData(static_cast<int>(link.size()), reinterpret_cast<const unsigned char*>(link.data()), 0, QR_ECLEVEL_M);
  int width = code ? code->width : 0;
  QRcode_free(code);
  return width;
}

const std::string kLinks[] = {
    "tandrel://pair?host=100.101.1.2&port=59590&code=012345&name=Anna%E2%80%99s%20Mac&fp=0A:1B:2C:3D:4E:5F:60:71:82:93",
    "tandrel://pair?host=fd7a:115c:a1e0::ab&port=59590&code=999999&name=Zoë’s Mac & iPad&fp=0A:1B:2C:3D:4E:5F:60:71:82:93",
    "a",
};

TEST(PairingQRImage, ZbarimgDecodesExactlyTheLink) {
  TANDREL_REQUIRE_TOOL("zbarimg");
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link);
    auto image = makePairingQRImage(link);
    ASSERT_TRUE(image);
    EXPECT_EQ(testing::zbarDecode(image->png), link);
  }
}

TEST(PairingQRImage, EightPixelModulesWithAFourModuleWhiteBorder) {
  for (const auto& link : kLinks) {
    SCOPED_TRACE(link);
    auto image = makePairingQRImage(link);
    ASSERT_TRUE(image);
    auto grey = decodePng(image->png);
    ASSERT_TRUE(grey);
    const auto modules = static_cast<std::uint32_t>(modulesOf(link));
    ASSERT_GT(modules, 0u);
    // Four border modules on each side add 8. For "a", which fits the smallest code of 21 modules,
    // the side is 8 * (21 + 8) = 232 pixels.
    EXPECT_EQ(grey->width, 8 * (modules + 8));
    EXPECT_EQ(grey->height, grey->width);
    EXPECT_EQ(image->width, grey->width);
    EXPECT_EQ(image->height, grey->height);

    const std::uint32_t side = grey->width;
    for (std::uint32_t y = 0; y < side; ++y) {
      for (std::uint32_t x = 0; x < side; ++x) {
        // The border is 4 modules of 8 pixels, so 32 pixels wide.
        const bool inBorder = x < 32 || y < 32 || x >= side - 32 || y >= side - 32;
        if (inBorder) {
          ASSERT_EQ(grey->at(x, y), 255) << x << "," << y;
        } else {
          // Every pixel of a module matches the module's top-left pixel.
          const std::uint8_t value = grey->at(x - (x % 8), y - (y % 8));
          ASSERT_TRUE(value == 0 || value == 255);
          ASSERT_EQ(grey->at(x, y), value) << x << "," << y;
        }
      }
    }
    // The finder pattern's top-left module is dark.
    EXPECT_EQ(grey->at(32, 32), 0);
    // The last border pixel on the diagonal, right beside that module: the code starts exactly at
    // 32.
    EXPECT_EQ(grey->at(31, 31), 255);
  }
}

TEST(PairingQRImage, SameLinkSameImage) {
  auto first = makePairingQRImage(kLinks[0]);
  auto second = makePairingQRImage(kLinks[0]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(makePairingQRImage(kLinks[1])->png, first->png);
}

TEST(PairingQRImage, NoImageWhenNoCodeCanBeMade) {
  EXPECT_FALSE(makePairingQRImage(""));
  EXPECT_FALSE(makePairingQRImage(std::string(4000, 'x')));  // beyond version 40 at level M
}

}  // namespace
}  // namespace tandrel::platform
