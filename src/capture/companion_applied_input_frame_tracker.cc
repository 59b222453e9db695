/*
 * Keeps a bounded list of applied input requests and finds the one a frame should name. Records
 * enter at the back and drop off the front. recordAppliedInput() takes the mutex itself, while
 * record() and requestID() rely on the caller holding it.
 */
#include "capture/companion_applied_input_frame_tracker.h"

namespace tandrel::capture {

CompanionAppliedInputFrameTracker::CompanionAppliedInputFrameTracker(std::function<MediaTime()> hostTime)
    : hostTime_(std::move(hostTime)) {}

void CompanionAppliedInputFrameTracker::recordAppliedInput(const protocol::CompanionRequestID& requestID) {
  recordAppliedInput(requestID, hostTime_());
}

void CompanionAppliedInputFrameTracker::recordAppliedInput(const protocol::CompanionRequestID& requestID,
                                                           MediaTime appliedAt) {
  std::lock_guard guard(mutex_);
  record({requestID, appliedAt});
}

void CompanionAppliedInputFrameTracker::record(AppliedInput input) {
  appliedInputs_.push_back(std::move(input));
  while (appliedInputs_.size() > kMaximumRecordCount) appliedInputs_.pop_front();
}

std::optional<protocol::CompanionRequestID> CompanionAppliedInputFrameTracker::requestID(
    const MediaTime& presentationTime) const {
  const auto frameAt = presentationTime.nanoseconds();
  if (!frameAt) return std::nullopt;
  // The last recorded match wins, not the latest time: with entries recorded at 10, 30 and then
  // 20, a frame at 35 gets the one at 20.
  for (auto it = appliedInputs_.rbegin(); it != appliedInputs_.rend(); ++it) {
    const auto appliedAt = it->appliedAt.nanoseconds();
    if (appliedAt && *appliedAt <= *frameAt) return it->requestID;
  }
  return std::nullopt;
}

}  // namespace tandrel::capture
