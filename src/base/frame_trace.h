#pragma once

#include <chrono>
#include <cstdint>

namespace tandrel::base {

// The steps of one video frame after its grab up to the socket, in order.
enum class FrameStep { read, converted, encodeStarted, encoded, delivered, sealing, sealed, written };

// Per-frame step times for the latency benchmark. With TANDREL_FRAME_TRACE
// set, each frame's steps are logged on one "frame-trace" line once it is
// written; without it a mark costs the test of one flag. Frames are known
// by their presentation time value, the grab's steady clock in nanoseconds,
// which every step carries.
class FrameTrace {
 public:
  static bool enabled();
  static void mark(std::int64_t frame, FrameStep step);
};

}  // namespace tandrel::base
