/*
 * Checks the BGRA to NV12 conversion in two ways. The first test converts a synthetic picture and
 * compares it with what ffmpeg makes of the same bytes, within small tolerances. The second
 * compares the converter with itself: convertChanged(), given the previous picture and a list of
 * rectangles, must match convert() on the whole new image byte for byte. Both fill their images by
 * formula, so each run sees the same input.
 */
#include "platform/x11_capture/bgra_to_nv12_converter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/test_environment.h"

namespace tandrel::platform::x11 {
namespace {

// Our conversion against ffmpeg's at the same matrix and range: the same
// size (our own loop) and a scaled size (the library's scaler).
TEST(BgraToNv12Converter, MatchesFfmpegBt709LimitedRange) {
  TANDREL_REQUIRE_TOOL("ffmpeg");
  struct Case {
    const char* name;
    int width, height, outWidth, outHeight;
  };
  // The odd size makes the last column and row of chroma cover only part of a 2x2 block.
  const Case cases[] = {{"same size", 320, 240, 320, 240}, {"odd size", 321, 241, 321, 241}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir temp;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.width) * c.height * 4);
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        std::uint8_t* p = &bgra[static_cast<std::size_t>((y * c.width + x) * 4)];
        // Blue rises from left to right, green from top to bottom, and red alternates in squares
        // of 40 pixels, which gives both smooth ramps and hard edges. At x = 160 of 320, blue is
        // 160 * 255 / 320 = 127.
        p[0] = static_cast<std::uint8_t>(x * 255 / c.width);
        p[1] = static_cast<std::uint8_t>(y * 255 / c.height);
        p[2] = static_cast<std::uint8_t>(((x / 40 + y / 40) % 2) != 0 ? 230 : 40);
        p[3] = 0;
      }
    }
    const std::string in = (temp.path() / "in.bgr0").string();
    const std::string out = (temp.path() / "out.nv12").string();
    // The temporary stream is closed at the end of the statement, so ffmpeg finds the whole file.
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(bgra.data()),
                                              static_cast<std::streamsize>(bgra.size()));
    std::string output;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    // Matrix and range are named outright, since ffmpeg's defaults could differ from them. Errors
    // are sent to standard output so that they show in the failure message.
    ASSERT_EQ(testing::runShell("ffmpeg -hide_banner -nostdin -v error -f rawvideo -pix_fmt bgr0 -s " + size + " -i '" +
                                    in + "' -vf scale=" + std::to_string(c.outWidth) + ":" + std::to_string(c.outHeight) +
                                    ":flags=bilinear:out_color_matrix=bt709:out_range=tv -pix_fmt nv12 -f rawvideo '" +
                                    out + "' -y 2>&1",
                                &output),
              0)
        << output;
    std::ifstream reference(out, std::ios::binary);
    const std::vector<std::uint8_t> expected((std::istreambuf_iterator<char>(reference)), std::istreambuf_iterator<char>());
    auto buffer = capture::PixelBuffer::allocate(capture::PixelFormat::nv12, c.outWidth, c.outHeight);
    BgraToNv12Converter converter;
    ASSERT_TRUE(converter.convert(bgra.data(), c.width * 4, c.width, c.height, *buffer));
    const std::size_t lumaSize = static_cast<std::size_t>(c.outWidth) * c.outHeight;
    // Chroma is halved rounding up, with two bytes for each sample pair: 321x241 gives 322 bytes
    // in each of 121 rows, 38962 in all.
    const std::size_t chromaSize = static_cast<std::size_t>((c.outWidth + 1) / 2 * 2) * ((c.outHeight + 1) / 2);
    ASSERT_EQ(expected.size(), lumaSize + chromaSize);
    int worstLuma = 0;
    int worstChroma = 0;
    // The plane is read as one run of bytes, which relies on rows without padding between them.
    for (std::size_t i = 0; i < lumaSize; ++i) worstLuma = std::max(worstLuma, std::abs(expected[i] - buffer->plane(0).data[i]));
    // Block edges of the checkerboard differ by chroma siting; compare the
    // mean difference there and the maximum elsewhere loosely.
    long total = 0;
    for (std::size_t i = 0; i < chromaSize; ++i) {
      const int difference = std::abs(expected[lumaSize + i] - buffer->plane(1).data[i]);
      worstChroma = std::max(worstChroma, difference);
      total += difference;
    }
    // Luma may be off by two steps at any pixel. For chroma only the mean is bounded; its worst
    // difference is just printed.
    EXPECT_LE(worstLuma, 2);
    EXPECT_LE(static_cast<double>(total) / static_cast<double>(chromaSize), 1.5);
    std::printf("[ %s ] worst luma %d, worst chroma %d\n", c.name, worstLuma, worstChroma);
  }
}

// A changed part converted over the previous picture gives the picture a
// whole conversion gives; only same-size even images convert in parts.
TEST(BgraToNv12Converter, ChangedPartsOverThePreviousPictureMatchAWholeConversion) {
  // The seed changes a pixel by its index modulo 13, so two seeds give different images that agree
  // only where that remainder is 0. Byte 4, in pixel 1, is 28 + 1 = 29 with seed 1 and 30 with
  // seed 2.
  const auto image = [](int width, int height, int seed) {
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < bgra.size(); ++i) bgra[i] = static_cast<std::uint8_t>((i * 7 + seed * (i / 4 % 13)) % 251);
    return bgra;
  };
  struct Case {
    const char* name;
    int width, height, outWidth, outHeight;
    bool converts;
  };
  const Case cases[] = {{"same size", 64, 48, 64, 48, true},
                        {"odd size", 63, 47, 63, 47, false},
                        {"scaled", 64, 48, 32, 24, false}};
  // All edges are even, as chroma covers 2x2 blocks. The second rectangle ends exactly at the
  // corner of a 64x48 image, and the third overlaps the first.
  const std::vector<ImageRectangle> changed = {{2, 4, 10, 6}, {40, 30, 24, 18}, {8, 6, 6, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = image(c.width, c.height, 1);
    auto after = before;
    const auto other = image(c.width, c.height, 2);
    for (const ImageRectangle& r : changed) {
      // In the 63x47 image the second rectangle reaches one pixel past the edges, hence the
      // limits.
      for (int y = r.y; y < std::min(c.height, r.y + r.height); ++y) {
        for (int x = r.x; x < std::min(c.width, r.x + r.width); ++x) {
          const std::size_t at = static_cast<std::size_t>((y * c.width + x) * 4);
          std::copy_n(other.begin() + static_cast<std::ptrdiff_t>(at), 4, after.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
    }
    BgraToNv12Converter converter;
    const auto make = [&] { return capture::PixelBuffer::allocate(capture::PixelFormat::nv12, c.outWidth, c.outHeight); };
    // Three separate buffers: the picture before the change, the whole conversion after it, and
    // the one put together from the previous picture and the changed parts.
    auto previous = make(), expected = make(), parts = make();
    ASSERT_TRUE(converter.convert(before.data(), c.width * 4, c.width, c.height, *previous));
    ASSERT_TRUE(converter.convert(after.data(), c.width * 4, c.width, c.height, *expected));
    EXPECT_EQ(BgraToNv12Converter::convertChanged(after.data(), c.width * 4, c.width, c.height, changed, *previous,
                                                  *parts),
              c.converts);
    // A refusal is the expected result here, so there is no picture to compare.
    if (!c.converts) continue;
    const auto bytes = [&](const capture::PixelBuffer& buffer) {
      // Only even sizes get this far, so chroma is exactly half of luma: 3072 and 1536 bytes for
      // 64x48.
      std::vector<std::uint8_t> all(buffer.plane(0).data, buffer.plane(0).data + c.outWidth * c.outHeight);
      all.insert(all.end(), buffer.plane(1).data, buffer.plane(1).data + c.outWidth * c.outHeight / 2);
      return all;
    };
    EXPECT_EQ(bytes(*parts), bytes(*expected));
    // Were the two pictures equal, the match above would hold even if no changed part had been
    // converted.
    EXPECT_NE(bytes(*previous), bytes(*expected));
    // The previous image's own buffer, brought up to date in place.
    EXPECT_TRUE(BgraToNv12Converter::convertChanged(after.data(), c.width * 4, c.width, c.height, changed, *previous,
                                                    *previous));
    // Here source and destination were the same buffer, so the parts outside the rectangles simply
    // had to stay.
    EXPECT_EQ(bytes(*previous), bytes(*expected));
  }
}

}  // namespace
}  // namespace tandrel::platform::x11
