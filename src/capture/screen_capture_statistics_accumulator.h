#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/executor.h"

namespace tandrel::capture {

// Counts encoded frames and bytes and hands the totals on at most once per
// 250 ms, 250 ms after the first frame of a burst. A reset (every start)
// discards a publication already scheduled. Any thread; the delayed
// publication runs on `utilityQueue`. Shared: the timer holds it weakly.
class ScreenCaptureStatisticsAccumulator
    : public std::enable_shared_from_this<ScreenCaptureStatisticsAccumulator> {
 public:
  static constexpr std::chrono::milliseconds kPublicationDelay{250};
  using Deliver = std::function<void(std::int64_t frames, std::int64_t bytes)>;

  // `utilityQueue` outlives the accumulator.
  static std::shared_ptr<ScreenCaptureStatisticsAccumulator> create(base::Executor& utilityQueue);
  ScreenCaptureStatisticsAccumulator(const ScreenCaptureStatisticsAccumulator&) = delete;
  ScreenCaptureStatisticsAccumulator& operator=(const ScreenCaptureStatisticsAccumulator&) = delete;

  void record(std::int64_t byteCount, Deliver deliver);
  void reset();

 private:
  explicit ScreenCaptureStatisticsAccumulator(base::Executor& utilityQueue) : utilityQueue_(utilityQueue) {}
  void deliverTotals(std::uint64_t generation, const Deliver& deliver);

  base::Executor& utilityQueue_;
  std::mutex mutex_;
  // Guarded by mutex_.
  std::int64_t frameCount_ = 0;
  std::int64_t byteCount_ = 0;
  std::uint64_t generation_ = 1;
  bool isDeliveryScheduled_ = false;
};

}  // namespace tandrel::capture
