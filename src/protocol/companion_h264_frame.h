#pragma once

#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

// Payload of "videoFrame": one encoded access unit with its timing. Travels
// as JSON or in the binary video form of the secure frame codec.
struct CompanionH264Frame {
  // NAL units, each behind a big-endian length of the format's
  // nalUnitHeaderLength bytes, as the encoder delivered them.
  base::Bytes avccPayload;
  std::int64_t presentationTimeValue = 0;  // seconds = value / scale
  std::int32_t presentationTimeScale = 0;
  std::int64_t durationValue = 0;
  std::int32_t durationTimeScale = 0;
  bool isKeyFrame = false;
  // The newest input event applied at or before this frame, when known.
  std::optional<CompanionRequestID> appliedInputRequestID;

  bool operator==(const CompanionH264Frame&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionH264Frame> {
  static protocol::CompanionH264Frame read(const Json& value);
  static Json write(const protocol::CompanionH264Frame& value);
};
