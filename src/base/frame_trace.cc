/*
 * Collects the step times of each frame in a small ring of slots and logs them as one line when
 * the frame is written. When tracing is on, marks go to one process-wide recorder, whose mutex
 * lets them come from different threads. The frame number is both the key of a slot and the zero
 * from which its printed times count.
 */
#include "base/frame_trace.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/log.h"

namespace tandrel::base {
namespace {

constexpr Logger kLog("frame-trace");
// Holds only while `written` is the last enumerator; the names below follow the enum's order.
constexpr std::size_t kStepCount = static_cast<std::size_t>(FrameStep::written) + 1;
constexpr const char* kStepNames[kStepCount] = {"read",      "converted", "encodeStarted", "encoded",
                                                "delivered", "sealing",   "sealed",        "written"};
// Frames replaced before they were encoded never finish; the oldest slot
// is taken again.
constexpr std::size_t kFramesInFlight = 16;

struct FrameSteps {
  std::int64_t frame = 0;
  std::array<std::int64_t, kStepCount> at{};  // steady nanoseconds, 0 when not reached
};

class Recorder {
 public:
  void mark(std::int64_t frame, FrameStep step, std::int64_t now) {
    std::string line;
    {
      std::lock_guard guard(mutex_);
      FrameSteps* steps = find(frame);
      // A new frame takes the next slot in turn, occupied or not, and clears its old times.
      if (!steps) {
        steps = &frames_[next_];
        next_ = (next_ + 1) % kFramesInFlight;
        *steps = FrameSteps{frame, {}};
      }
      steps->at[static_cast<std::size_t>(step)] = now;
      if (step != FrameStep::written) return;
      line = describe(*steps);
      // Frame 0 marks a free slot, which find() never matches.
      steps->frame = 0;
    }
    // Logged after the lock is released, so other threads' marks do not wait for the logger.
    kLog.info(line);
  }

 private:
  FrameSteps* find(std::int64_t frame) {
    for (auto& steps : frames_) {
      if (steps.frame == frame && frame != 0) return &steps;
    }
    return nullptr;
  }
  // "frame N: read 0.412 converted 1.203 ..." in milliseconds after N.
  static std::string describe(const FrameSteps& steps) {
    std::string line = "frame " + std::to_string(steps.frame) + ":";
    for (std::size_t index = 0; index < kStepCount; ++index) {
      if (steps.at[index] == 0) continue;
      char value[32];
      // For example, frame 5000000 with a step at 5412000 prints 0.412.
      std::snprintf(value, sizeof value, " %.3f", static_cast<double>(steps.at[index] - steps.frame) / 1e6);
      line += ' ';
      line += kStepNames[index];
      line += value;
    }
    return line;
  }

  std::mutex mutex_;
  std::array<FrameSteps, kFramesInFlight> frames_{};
  std::size_t next_ = 0;
};

Recorder& recorder() {
  static Recorder instance;
  return instance;
}

}  // namespace

bool FrameTrace::enabled() {
  // Read once; later changes to the environment have no effect.
  static const bool on = std::getenv("TANDREL_FRAME_TRACE") != nullptr;
  return on;
}

void FrameTrace::mark(std::int64_t frame, FrameStep step) {
  if (!enabled()) return;
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  recorder().mark(frame, step, std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
}

}  // namespace tandrel::base
