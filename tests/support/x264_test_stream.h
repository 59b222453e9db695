#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "capture/h264_encoded_frame.h"
#include "protocol/companion_h264_frame.h"
#include "protocol/companion_stream_messages.h"

namespace tandrel::testing {

struct X264TestStreamSpec {
  int width = 640;
  int height = 360;
  std::int64_t bitrate = 1'000'000;  // bits per second
  std::int64_t framesPerSecond = 30;
  int frameCount = 90;
  std::chrono::nanoseconds spacing{33'333'333};  // between presentation times
  std::vector<int> keyFrameRequests;  // frame indices before which a key frame is asked for
};

// Frames of a moving synthetic screen encoded by the real encoder on x264,
// every queue on one virtual clock; the first is a key frame with its
// parameter sets. A failed configuration or a frame that had to wait fails
// the test.
std::vector<capture::H264EncodedFrame> encodeX264TestStream(const X264TestStreamSpec& spec);

// `count` frames at 30 frames per second and 2 Mbit/s, presentation times
// 1/30 s apart.
std::vector<capture::H264EncodedFrame> encodeX264TestStream(int width, int height, int count);

// Appends the NAL units of an AVCC payload (each behind a big-endian length
// of `lengthSize` bytes) to `out`, each behind a start code. False when the
// payload is malformed.
bool appendAnnexB(base::ByteView avcc, std::size_t lengthSize, std::string& out);

// Annex B as a decoder reads it: the format's parameter sets, then the NAL
// units of each frame behind start codes. Empty when a payload is malformed.
std::string annexB(const protocol::CompanionH264Format& format, const std::vector<protocol::CompanionH264Frame>& frames);

}  // namespace tandrel::testing
