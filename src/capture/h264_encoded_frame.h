#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "capture/media_time.h"
#include "capture/pixel_buffer.h"
#include "protocol/companion_request_id.h"

namespace tandrel::capture {

// One encoded access unit as the frame handler receives it.
struct H264EncodedFrame {
  // NAL units in AVCC layout: each behind a big-endian length of
  // `nalUnitHeaderLength` bytes. Parameter sets are not in here.
  base::Bytes avccPayload;
  MediaTime presentationTime;
  MediaTime duration;
  bool isKeyFrame = false;
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Key frames only: every SPS and PPS in index order, raw NAL units without
  // length or start code; empty when any of them could not be read.
  std::vector<base::Bytes> parameterSets;
  std::int64_t nalUnitHeaderLength = 4;
  std::optional<protocol::CompanionRequestID> appliedInputRequestID;

  bool operator==(const H264EncodedFrame&) const = default;
};

// A captured frame handed to the encoder. Holding `pixelBuffer` keeps the
// capture surface busy until the frame is encoded or dropped.
struct H264PendingFrame {
  std::shared_ptr<const PixelBuffer> pixelBuffer;
  MediaTime presentationTime;
  MediaTime duration;
  std::optional<protocol::CompanionRequestID> appliedInputRequestID;
};

// True: the next frame that begins encoding is forced to be a key frame.
struct H264KeyFrameRequestState {
  bool isPending = false;
};

// Read together under the encoder's lock.
struct H264EncoderStatistics {
  bool hasPendingFrame = false;
  std::int64_t peakPendingFrameCount = 0;
  std::int64_t submittedFrameCount = 0;
  std::int64_t replacedPendingFrameCount = 0;
  std::int64_t completedDeliveryCount = 0;
  bool isBusy = false;  // a frame is encoding or delivering, or a replacement starts

  bool operator==(const H264EncoderStatistics&) const = default;
};

}  // namespace tandrel::capture
