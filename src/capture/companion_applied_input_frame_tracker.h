#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "capture/media_time.h"
#include "protocol/companion_request_id.h"

namespace tandrel::capture {

// Remembers when each input request of the device was applied, so that the
// frames captured afterwards can name it: a frame carries the newest
// request applied at or before its presentation time. Keeps the newest 256.
// Any thread: the runtime records, the capture thread looks up.
class CompanionAppliedInputFrameTracker {
 public:
  static constexpr std::size_t kMaximumRecordCount = 256;

  struct AppliedInput {
    protocol::CompanionRequestID requestID;
    MediaTime appliedAt;
  };

  // `hostTime` reads the clock that presentation times use (uptime).
  explicit CompanionAppliedInputFrameTracker(std::function<MediaTime()> hostTime);
  CompanionAppliedInputFrameTracker(const CompanionAppliedInputFrameTracker&) = delete;
  CompanionAppliedInputFrameTracker& operator=(const CompanionAppliedInputFrameTracker&) = delete;

  // Records `requestID` as applied now, or at `appliedAt` (host time).
  void recordAppliedInput(const protocol::CompanionRequestID& requestID);
  void recordAppliedInput(const protocol::CompanionRequestID& requestID, MediaTime appliedAt);

  std::mutex& lock() const { return mutex_; }
  // Caller holds lock().
  void record(AppliedInput input);
  std::optional<protocol::CompanionRequestID> requestID(const MediaTime& presentationTime) const;
  std::size_t recordCount() const { return appliedInputs_.size(); }

 private:
  const std::function<MediaTime()> hostTime_;
  mutable std::mutex mutex_;
  std::deque<AppliedInput> appliedInputs_;  // guarded by mutex_, oldest first
};

}  // namespace tandrel::capture
