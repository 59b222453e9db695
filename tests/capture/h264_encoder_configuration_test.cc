/*
 * Checks value types of the capture code, none of which needs a running encoder here.
 * H264EncoderConfiguration::make accepts or refuses a set of numbers, and an accepted
 * configuration derives further limits from them. H264EncoderError carries a kind and, for some
 * kinds, a status. The remaining tests cover a counter that wraps without giving zero and the
 * conversion of MediaTime to nanoseconds.
 */
#include "capture/h264_encoder_configuration.h"

#include <gtest/gtest.h>

#include <limits>

#include "capture/media_time.h"
#include "capture/wrapping_counter.h"

namespace tandrel::capture {
namespace {

// Size is checked first, then bitrate, then frame rate, and the first failure is the one reported:
// width 63 with bitrate 1 is a size error, and 50,000,001 bit/s with 61 fps a bitrate error. The
// other rows stand at the edges of the accepted ranges, 500,000 to 50,000,000 bit/s and 5 to 60
// fps.
TEST(H264EncoderConfiguration, ValidatesInOrder) {
  using Error = H264EncoderError;
  struct Case {
    const char* name;
    // 64 bits wide, so that a width of 2^31 reaches make as it is and is refused there, not
    // narrowed to another number on the way.
    std::int64_t width, height, bitrate, fps;
    std::optional<Error> error;
  } cases[] = {
      {"smallest valid", 64, 64, 500'000, 5, std::nullopt},
      {"largest rates", 1920, 1080, 50'000'000, 60, std::nullopt},
      {"width 63 beats a bad bitrate", 63, 64, 1, 5, Error::invalidDimensions()},
      {"height 63", 64, 63, 500'000, 5, Error::invalidDimensions()},
      {"negative width", -64, 64, 500'000, 5, Error::invalidDimensions()},
      {"width past 32 bits", std::int64_t{1} << 31, 64, 500'000, 5, Error::invalidDimensions()},
      {"bitrate 499999", 64, 64, 499'999, 5, Error::invalidBitrate()},
      {"bitrate beats a bad rate", 64, 64, 50'000'001, 61, Error::invalidBitrate()},
      {"4 fps", 64, 64, 500'000, 4, Error::invalidFrameRate()},
      {"61 fps", 64, 64, 500'000, 61, Error::invalidFrameRate()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = H264EncoderConfiguration::make(c.width, c.height, c.bitrate, c.fps);
    if (c.error) {
      ASSERT_FALSE(made.hasValue());
      EXPECT_EQ(made.error(), *c.error);
    } else {
      ASSERT_TRUE(made.hasValue());
      EXPECT_EQ(made->width(), c.width);
      EXPECT_EQ(made->height(), c.height);
      EXPECT_EQ(made->averageBitrate(), c.bitrate);
      EXPECT_EQ(made->framesPerSecond(), c.fps);
    }
  }
}

TEST(H264EncoderConfiguration, DerivedLimits) {
  auto five = H264EncoderConfiguration::make(64, 64, 2'000'000, 5);
  auto sixty = H264EncoderConfiguration::make(64, 64, 2'000'000, 60);
  // Ten seconds of frames: 5 x 10 is 50, and 60 x 10 is 600 below.
  EXPECT_EQ(five->maximumKeyFrameInterval(), 50);
  EXPECT_EQ(sixty->maximumKeyFrameInterval(), 600);
  EXPECT_EQ(five->dataRateLimitBytesPerSecond(), 375'000);  // 1.5 x 2 Mbit/s in bytes
  // The two differ in frame rate alone, so equality has to include it.
  EXPECT_FALSE(*five == *sixty);
  EXPECT_TRUE(*five == *H264EncoderConfiguration::make(64, 64, 2'000'000, 5));
}

TEST(H264EncoderError, DescriptionsAndEquality) {
  using Error = H264EncoderError;
  struct Case {
    Error error;
    const char* text;
  } cases[] = {
      {Error::sessionCreationFailed(-12902), "x264 did not create the encoder (-12902)."},
      {Error::propertyConfigurationFailed(7), "x264 rejected the configuration (7)."},
      {Error::frameEncodingFailed(0), "x264 did not encode the frame (0)."},
      {Error::invalidDimensions(), "The H.264 frame size is invalid."},
      {Error::invalidBitrate(), "The H.264 bitrate is invalid."},
      {Error::invalidFrameRate(), "The H.264 frame rate is invalid."},
      {Error::encoderStalled(), "x264 stopped returning frames."},
      {Error::superseded(), "The encoder configuration was replaced."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.errorDescription(), c.text);
  }
  // Equality needs both the kind and the status to match: -1 from encoding a frame is neither -2
  // of the same kind nor -1 from creating a session.
  EXPECT_EQ(Error::frameEncodingFailed(-1), Error::frameEncodingFailed(-1));
  EXPECT_FALSE(Error::frameEncodingFailed(-1) == Error::frameEncodingFailed(-2));
  EXPECT_FALSE(Error::frameEncodingFailed(-1) == Error::sessionCreationFailed(-1));
  EXPECT_FALSE(Error::superseded() == Error::encoderStalled());
}

TEST(WrappingCounter, SkipsZero) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(nextWrappingCounter(0), 1u);
  EXPECT_EQ(nextWrappingCounter(41), 42u);
  EXPECT_EQ(nextWrappingCounter(kMax - 1), kMax);
  // Plain unsigned addition would give 0 here; the counter goes on with 1, so 0 is never a next
  // value.
  EXPECT_EQ(nextWrappingCounter(kMax), 1u);
}

// A time is its first number divided by its second, in seconds: 31/30 s is 1,033,333,333.3 ns, and
// the fraction is dropped. Without the valid flag, or with a timescale of zero, there is no
// result. The largest value at timescale 1 would overflow when multiplied by 10^9, so the largest
// count is returned instead.
TEST(MediaTime, ConvertsToNanoseconds) {
  struct Case {
    const char* name;
    MediaTime time;
    std::optional<std::int64_t> nanoseconds;
  } cases[] = {
      {"nanosecond timescale", MediaTime::fromNanoseconds(std::chrono::nanoseconds(123)), 123},
      {"thirtieths", {31, 30, MediaTime::kValid, 0}, 1'033'333'333},
      {"negative", {-3, 2, MediaTime::kValid, 0}, -1'500'000'000},
      {"invalid flag", {31, 30, 0, 0}, std::nullopt},
      {"zero timescale", {31, 0, MediaTime::kValid, 0}, std::nullopt},
      {"saturates", {std::numeric_limits<std::int64_t>::max(), 1, MediaTime::kValid, 0},
       std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = c.time.nanoseconds();
    // Once both are known to agree on having a value, the expected one can be read whenever
    // converted holds one.
    ASSERT_EQ(converted.has_value(), c.nanoseconds.has_value());
    if (converted) {
      EXPECT_EQ(converted->count(), *c.nanoseconds);
    }
  }
}

}  // namespace
}  // namespace tandrel::capture
