/*
 * Adds up frames and bytes under a lock and reports the running totals through a delayed callback.
 * When no delivery is pending, `record` schedules `deliverTotals`; until that runs, further calls
 * only add, and their `deliver` goes unused. Delivery leaves the totals standing, so each report
 * counts from the last `reset`.
 */
#include "capture/screen_capture_statistics_accumulator.h"

#include "capture/wrapping_counter.h"

namespace tandrel::capture {

std::shared_ptr<ScreenCaptureStatisticsAccumulator> ScreenCaptureStatisticsAccumulator::create(
    base::Executor& utilityQueue) {
  return std::shared_ptr<ScreenCaptureStatisticsAccumulator>(new ScreenCaptureStatisticsAccumulator(utilityQueue));
}

void ScreenCaptureStatisticsAccumulator::record(std::int64_t byteCount, Deliver deliver) {
  std::uint64_t generation = 0;
  {
    std::lock_guard guard(mutex_);
    ++frameCount_;
    byteCount_ += byteCount;
    if (isDeliveryScheduled_) return;
    isDeliveryScheduled_ = true;
    generation = generation_;
  }
  std::weak_ptr<ScreenCaptureStatisticsAccumulator> weakSelf = weak_from_this();
  utilityQueue_.postAfter(kPublicationDelay, [weakSelf, generation, deliver = std::move(deliver)] {
    if (auto self = weakSelf.lock()) self->deliverTotals(generation, deliver);
  });
}

void ScreenCaptureStatisticsAccumulator::deliverTotals(std::uint64_t generation, const Deliver& deliver) {
  std::int64_t frames = 0;
  std::int64_t bytes = 0;
  {
    std::lock_guard guard(mutex_);
    // A reset has moved the generation on, so the scheduled flag may already belong to a newer
    // delivery and must stay as it is.
    if (generation != generation_) return;
    isDeliveryScheduled_ = false;
    frames = frameCount_;
    bytes = byteCount_;
  }
  // Called with the mutex released, so the callback may itself call `record` or `reset`.
  deliver(frames, bytes);
}

void ScreenCaptureStatisticsAccumulator::reset() {
  std::lock_guard guard(mutex_);
  generation_ = nextWrappingCounter(generation_);
  isDeliveryScheduled_ = false;
  frameCount_ = 0;
  byteCount_ = 0;
}

}  // namespace tandrel::capture
