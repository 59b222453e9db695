/*
 * Builds encoder configurations, handing back either a checked value or the error for the first
 * limit that was broken.
 */
#include "capture/h264_encoder_configuration.h"

#include <algorithm>
#include <limits>

namespace tandrel::capture {

base::Expected<H264EncoderConfiguration, H264EncoderError> H264EncoderConfiguration::make(
    std::int64_t width, std::int64_t height, std::int64_t averageBitrate,
    std::int64_t framesPerSecond) {
  constexpr std::int64_t kMaximumDimension = std::numeric_limits<std::int32_t>::max();
  // The limits themselves pass: a 64 x 64 frame is accepted, 63 x 64 is not.
  if (width < kMinimumDimension || height < kMinimumDimension || width > kMaximumDimension ||
      height > kMaximumDimension) {
    return base::unexpected(H264EncoderError::invalidDimensions());
  }
  if (averageBitrate < kMinimumBitrate || averageBitrate > kMaximumBitrate) {
    return base::unexpected(H264EncoderError::invalidBitrate());
  }
  if (framesPerSecond < kMinimumFrameRate || framesPerSecond > kMaximumFrameRate) {
    return base::unexpected(H264EncoderError::invalidFrameRate());
  }
  return H264EncoderConfiguration(width, height, averageBitrate, framesPerSecond);
}

std::int64_t H264EncoderConfiguration::maximumKeyFrameInterval() const {
  // At 30 frames per second this gives 300 frames, or ten seconds; at the lowest accepted rate, 5,
  // it gives 50.
  return std::max<std::int64_t>(1, framesPerSecond_ * 10);
}

}  // namespace tandrel::capture
