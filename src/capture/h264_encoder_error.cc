/*
 * Turns an encoder error into the sentence shown for it. Kinds that carry a status include the
 * number, so a frame failure with -12902 ends in "(-12902)."; the others use fixed text.
 */
#include "capture/h264_encoder_error.h"

namespace tandrel::capture {

std::string H264EncoderError::errorDescription() const {
  switch (kind) {
    case Kind::sessionCreationFailed:
      return "x264 did not create the encoder (" + std::to_string(status) + ").";
    case Kind::propertyConfigurationFailed:
      return "x264 rejected the configuration (" + std::to_string(status) + ").";
    case Kind::frameEncodingFailed:
      return "x264 did not encode the frame (" + std::to_string(status) + ").";
    case Kind::invalidDimensions:
      return "The H.264 frame size is invalid.";
    case Kind::invalidBitrate:
      return "The H.264 bitrate is invalid.";
    case Kind::invalidFrameRate:
      return "The H.264 frame rate is invalid.";
    case Kind::encoderStalled:
      return "x264 stopped returning frames.";
    case Kind::superseded:
      return "The encoder configuration was replaced.";
  }
  // Reached only if kind holds a value outside the enumeration; the result is then an empty
  // string.
  return {};
}

}  // namespace tandrel::capture
