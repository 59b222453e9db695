/*
 * Gates the release callbacks of sent frames by how many of those frames still lack a receipt.
 * beginFrame() records a frame and either runs its release or parks it in the single slot
 * heldRelease_. A receipt, configure(), reset(), a newer hold or the stall timer empties that
 * slot. Each path swaps the callback out under mutex_ and runs or posts it after unlocking, so a
 * callback can call back into the window without deadlock.
 */
#include "capture/companion_video_flight_window.h"

#include <algorithm>
#include <cmath>

namespace tandrel::capture {

std::shared_ptr<CompanionVideoFlightWindow> CompanionVideoFlightWindow::create(
    base::Executor& queue, double stallTimeoutSeconds) {
  return std::shared_ptr<CompanionVideoFlightWindow>(
      new CompanionVideoFlightWindow(queue, stallTimeoutSeconds));
}

CompanionVideoFlightWindow::CompanionVideoFlightWindow(base::Executor& queue,
                                                       double stallTimeoutSeconds)
    : queue_(queue),
      stallTimeoutSeconds_(std::isnan(stallTimeoutSeconds) || stallTimeoutSeconds <= kMinimumStallTimeout
                               ? kMinimumStallTimeout
                               : stallTimeoutSeconds) {}

CompanionVideoFlightWindow::~CompanionVideoFlightWindow() = default;

std::int64_t CompanionVideoFlightWindow::maximumInFlightFrameCount() const {
  std::lock_guard guard(mutex_);
  return maximumInFlightFrameCount_;
}

std::int64_t CompanionVideoFlightWindow::heldReleaseCount() const {
  std::lock_guard guard(mutex_);
  return heldReleaseCount_;
}

std::int64_t CompanionVideoFlightWindow::stalledReleaseCount() const {
  std::lock_guard guard(mutex_);
  return stalledReleaseCount_;
}

CompanionVideoFlightWindow::Release CompanionVideoFlightWindow::disableAndTakeHeld() {
  isEnabled_ = false;
  unreceiptedFrames_.clear();  // keeps the storage
  Release held;
  // Swapped rather than moved: a moved-from std::function has an unspecified value, and the slot
  // must test empty afterwards. A stall timer still pending then finds nothing to release.
  held.swap(heldRelease_);
  return held;
}

void CompanionVideoFlightWindow::configure(std::int64_t frameRate) {
  Release held;
  {
    std::lock_guard guard(mutex_);
    const std::int64_t rate = std::max<std::int64_t>(frameRate, 1);
    // Rounds up without adding to rate first, which could overflow. A rate of 30 gives 7 + 1 = 8,
    // 60 gives 15, and 10 gives 2 + 1 = 3; 0 or less counts as 1 and ends at the floor of 3.
    maximumInFlightFrameCount_ = std::max<std::int64_t>(3, rate / 4 + (rate % 4 != 0 ? 1 : 0));
    held = disableAndTakeHeld();
  }
  if (held) held();
}

void CompanionVideoFlightWindow::reset() {
  Release held;
  {
    std::lock_guard guard(mutex_);
    held = disableAndTakeHeld();
  }
  if (held) held();
}

void CompanionVideoFlightWindow::recordReceipt(std::int64_t presentationTimeValue) {
  Release released;
  {
    std::lock_guard guard(mutex_);
    isEnabled_ = true;
    // A receipt acknowledges its frame and every earlier one.
    auto firstLater = std::upper_bound(unreceiptedFrames_.begin(), unreceiptedFrames_.end(),
                                       presentationTimeValue);
    unreceiptedFrames_.erase(unreceiptedFrames_.begin(), firstLater);
    // With limit 3 and frames 10, 20, 30, 40 recorded, the release of 40 is held; a receipt for 10
    // leaves three frames and frees it. A receipt older than the whole list erases nothing.
    if (heldRelease_ &&
        static_cast<std::int64_t>(unreceiptedFrames_.size()) <= maximumInFlightFrameCount_) {
      released.swap(heldRelease_);
    }
  }
  if (released) queue_.post(std::move(released));
}

void CompanionVideoFlightWindow::beginFrame(std::int64_t presentationTimeValue, Release release) {
  Release previous;
  bool held = false;
  std::uint64_t holdID = 0;
  {
    std::lock_guard guard(mutex_);
    if (isEnabled_) {
      // Keeps the list strictly ascending, as upper_bound in recordReceipt() needs. A repeated or
      // earlier time is not recorded, yet its release can still be held by the check below.
      if (unreceiptedFrames_.empty() || presentationTimeValue > unreceiptedFrames_.back()) {
        unreceiptedFrames_.push_back(presentationTimeValue);
        if (unreceiptedFrames_.size() > kMaximumRecordedFrames) {
          unreceiptedFrames_.erase(
              unreceiptedFrames_.begin(),
              unreceiptedFrames_.end() - static_cast<std::ptrdiff_t>(kMaximumRecordedFrames));
        }
      }
      if (static_cast<std::int64_t>(unreceiptedFrames_.size()) > maximumInFlightFrameCount_) {
        previous.swap(heldRelease_);
        ++currentHoldID_;  // wraps; only compared for equality
        holdID = currentHoldID_;
        heldRelease_ = std::move(release);
        ++heldReleaseCount_;
        held = true;
      }
    }
  }
  if (previous) previous();
  if (!held) {
    // Under the limit, or before the first receipt, the release runs at once and no timer is
    // armed.
    if (release) release();
    return;
  }
  const auto timeout = std::chrono::duration_cast<base::Executor::Duration>(
      std::chrono::duration<double>(stallTimeoutSeconds_));
  // The timer is not cancelled when the hold ends early; holdID lets stallRelease() recognise that
  // its hold is over.
  queue_.postAfter(timeout, [weakSelf = weak_from_this(), holdID] {
    if (std::shared_ptr<CompanionVideoFlightWindow> self = weakSelf.lock()) {
      self->stallRelease(holdID);
    }
  });
}

void CompanionVideoFlightWindow::stallRelease(std::uint64_t holdID) {
  Release released;
  {
    std::lock_guard guard(mutex_);
    if (holdID != currentHoldID_ || !heldRelease_) return;
    ++stalledReleaseCount_;
    // Forgetting the frames restarts the count while throttling stays on: with limit 3, the next
    // three new frames pass and the fourth is held unless a receipt comes first.
    unreceiptedFrames_.clear();
    released.swap(heldRelease_);
  }
  released();
}

}  // namespace tandrel::capture
