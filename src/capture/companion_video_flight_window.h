#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/executor.h"

namespace tandrel::capture {

// Limits how many sent video frames the device has not acknowledged. While
// too many are outstanding, the release of the newest frame (the encoder's
// delivery completion) is held back, so nothing new is encoded; a receipt or
// the stall timeout lets it go. Throttling starts with the first receipt, so
// a device that never sends receipts is never throttled. Frames are named by
// their presentation-time value.
//
// Thread-safe. Releases never run under the lock: on the caller's thread when
// freed by beginFrame, configure or reset; on `queue` when freed by a receipt
// or the stall timeout. Every release runs exactly once.
class CompanionVideoFlightWindow
    : public std::enable_shared_from_this<CompanionVideoFlightWindow> {
 public:
  using Release = std::function<void()>;

  static constexpr std::size_t kMaximumRecordedFrames = 600;
  static constexpr double kMinimumStallTimeout = 0.001;

  // `queue` outlives the window. A timeout of 0.001 s or less, or not a
  // number, becomes 0.001 s.
  static std::shared_ptr<CompanionVideoFlightWindow> create(base::Executor& queue,
                                                            double stallTimeoutSeconds);
  CompanionVideoFlightWindow(const CompanionVideoFlightWindow&) = delete;
  CompanionVideoFlightWindow& operator=(const CompanionVideoFlightWindow&) = delete;
  ~CompanionVideoFlightWindow();

  // Throttling off, limit max(3, ceil(rate / 4)), frames forgotten, a held
  // release run now.
  void configure(std::int64_t frameRate);
  // As configure, keeping the limit.
  void reset();
  // Turns throttling on and forgets this frame and every earlier one.
  void recordReceipt(std::int64_t presentationTimeValue);
  // Records a sent frame; runs `release` now or holds it.
  void beginFrame(std::int64_t presentationTimeValue, Release release);

  double stallTimeout() const { return stallTimeoutSeconds_; }
  std::int64_t maximumInFlightFrameCount() const;
  std::int64_t heldReleaseCount() const;
  std::int64_t stalledReleaseCount() const;

 private:
  CompanionVideoFlightWindow(base::Executor& queue, double stallTimeoutSeconds);
  Release disableAndTakeHeld();  // locked
  void stallRelease(std::uint64_t holdID);

  base::Executor& queue_;
  const double stallTimeoutSeconds_;

  mutable std::mutex mutex_;
  // All below guarded by mutex_.
  bool isEnabled_ = false;
  std::int64_t maximumInFlightFrameCount_ = 3;
  std::vector<std::int64_t> unreceiptedFrames_;  // ascending
  Release heldRelease_;
  std::uint64_t currentHoldID_ = 0;
  std::int64_t heldReleaseCount_ = 0;
  std::int64_t stalledReleaseCount_ = 0;
};

}  // namespace tandrel::capture
