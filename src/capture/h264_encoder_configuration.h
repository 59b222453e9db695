#pragma once

#include <cstdint>

#include "base/expected.h"
#include "capture/h264_encoder_error.h"

namespace tandrel::capture {

// What one encoder session is made for. Only `make` builds one, so every
// configuration in the program has passed the checks.
class H264EncoderConfiguration {
 public:
  static constexpr std::int64_t kMinimumDimension = 64;
  static constexpr std::int64_t kMinimumBitrate = 500'000;
  static constexpr std::int64_t kMaximumBitrate = 50'000'000;
  static constexpr std::int64_t kMinimumFrameRate = 5;
  static constexpr std::int64_t kMaximumFrameRate = 60;

  // Fails with the first broken rule: dimensions, then bitrate, then frame
  // rate. Sizes beyond 32 bits are refused too; encoders take 32-bit sizes.
  static base::Expected<H264EncoderConfiguration, H264EncoderError> make(
      std::int64_t width, std::int64_t height, std::int64_t averageBitrate,
      std::int64_t framesPerSecond);

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  std::int64_t averageBitrate() const { return averageBitrate_; }
  std::int64_t framesPerSecond() const { return framesPerSecond_; }

  // Key frames come at least this often, in frames: max(1, 10 x rate).
  std::int64_t maximumKeyFrameInterval() const;
  // The data-rate ceiling over one second, in bytes: 1.5 x the average.
  std::int64_t dataRateLimitBytesPerSecond() const { return averageBitrate_ * 3 / 16; }

  bool operator==(const H264EncoderConfiguration&) const = default;

 private:
  H264EncoderConfiguration(std::int64_t width, std::int64_t height, std::int64_t averageBitrate,
                           std::int64_t framesPerSecond)
      : width_(width),
        height_(height),
        averageBitrate_(averageBitrate),
        framesPerSecond_(framesPerSecond) {}

  std::int64_t width_;
  std::int64_t height_;
  std::int64_t averageBitrate_;
  std::int64_t framesPerSecond_;
};

}  // namespace tandrel::capture
