#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "capture/h264_encoded_frame.h"
#include "capture/h264_encoder_backend.h"

namespace tandrel::capture {

// The result of reading one compressed sample: a frame, a failure with its
// status, or not ready (handled like a dropped frame).
struct H264OutputCopy {
  struct Failed {
    std::int32_t status;
  };
  struct NotReady {};
  std::variant<H264EncodedFrame, Failed, NotReady> result;
};

// Builds the encoded frame from a session's sample.
H264OutputCopy copyOutput(const H264CompressedSample& sample,
                          std::optional<protocol::CompanionRequestID> appliedInputRequestID);

}  // namespace tandrel::capture
