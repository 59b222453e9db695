/*
 * Passes encoded frames to the outbound channel of the one routed session and paces the encoder
 * through a flight window. deliver() picks the target under the lock and enqueues outside it; once
 * the channel is done with the frame, the window takes over its completion, and recordReceipt()
 * feeds the window the device's receipts. attach() and detach() change the route under the same
 * lock and forget the format, so a newly attached session gets nothing until a key frame with
 * parameter sets arrives.
 */
#include "runtime/companion_video_route.h"

#include <utility>

#include "base/frame_trace.h"
#include "runtime/companion_server_session.h"

namespace tandrel::runtime {

// A copy of what one delivery needs, so a detach after the lock is released cannot take the
// channel or observer away from it.
struct CompanionVideoRoute::Target {
  base::Uuid sessionID;
  std::shared_ptr<protocol::CompanionSecureOutboundChannel> outbound;
  std::optional<protocol::CompanionH264Format> format;
  DeliveryObserver observer;
};

CompanionVideoRoute::CompanionVideoRoute(std::shared_ptr<base::Executor> flightQueue)
    : flightQueue_(std::move(flightQueue)),
      flightWindow_(capture::CompanionVideoFlightWindow::create(*flightQueue_, kStallTimeoutSeconds)) {}

void CompanionVideoRoute::attach(const std::shared_ptr<CompanionServerSession>& session,
                                 std::optional<std::int64_t> framesPerSecond, DeliveryObserver observer) {
  {
    std::lock_guard guard(lock_);
    session_ = session;
    hasVideoFormat_ = false;
    deliveryObserver_ = std::move(observer);
  }
  flightWindow_->configure(framesPerSecond.value_or(kDefaultFrameRate));
}

// With an ID, only that session's route is removed: a late detach for one session leaves its
// successor's route alone and returns false. Without an ID any route is cleared.
bool CompanionVideoRoute::detach(const std::optional<base::Uuid>& sessionID) {
  {
    std::lock_guard guard(lock_);
    if (sessionID && !isRoutedLocked(*sessionID)) return false;
    session_.reset();
    hasVideoFormat_ = false;
    deliveryObserver_ = nullptr;
  }
  flightWindow_->reset();
  return true;
}

bool CompanionVideoRoute::isRouted(const base::Uuid& sessionID) const {
  std::lock_guard guard(lock_);
  return isRoutedLocked(sessionID);
}

// The caller holds lock_. A session that no longer exists counts as not routed.
bool CompanionVideoRoute::isRoutedLocked(const base::Uuid& sessionID) const {
  const auto session = session_.lock();
  return session && session->id == sessionID;
}

std::optional<CompanionVideoRoute::Target> CompanionVideoRoute::resolveTarget(const capture::H264EncodedFrame& frame) {
  const auto session = session_.lock();
  if (!session) return std::nullopt;
  std::optional<protocol::CompanionH264Format> format;
  // Every key frame with its parameter sets carries the format, so a device
  // follows size changes.
  if (frame.isKeyFrame && frame.parameterSets.size() >= 2) {
    format = wireFormat(frame);
    hasVideoFormat_ = true;
  }
  // A device cannot decode frames before it has the parameter sets. After attach, a delta frame is
  // dropped, a key frame with two sets goes out with the format, and the next delta frame goes out
  // without one.
  if (!hasVideoFormat_) return std::nullopt;
  return Target{session->id, session->outbound, std::move(format), deliveryObserver_};
}

void CompanionVideoRoute::deliver(capture::H264EncodedFrame frame, Completion completion) {
  base::FrameTrace::mark(frame.presentationTime.value, base::FrameStep::delivered);
  std::optional<Target> target;
  {
    std::lock_guard guard(lock_);
    target = resolveTarget(frame);
  }
  // A dropped frame still runs its completion, so whoever waits for it is released.
  if (!target) {
    if (completion) completion();
    return;
  }
  // The presentation time is the frame's key in the flight window; recordReceipt() passes the same
  // kind of value.
  const std::int64_t sequence = frame.presentationTime.value;
  // The queue is kept for the window's stall timeout.
  auto sent = [flightQueue = flightQueue_, flightWindow = flightWindow_, sequence, completion = std::move(completion),
               observer = std::move(target->observer), sessionID = target->sessionID]() mutable {
    // Sent, or dropped with the channel's pending video: the window holds
    // the encoder back while too many frames wait for their receipts.
    flightWindow->beginFrame(sequence, std::move(completion));
    if (observer) observer(sessionID);
  };
  target->outbound->enqueueVideo(std::move(target->format), wireFrame(frame), std::move(sent));
}

void CompanionVideoRoute::recordReceipt(std::int64_t presentationTimeValue) {
  flightWindow_->recordReceipt(presentationTimeValue);
}

// Moves the payload out of the frame, so the frame's data must not be used afterwards.
protocol::CompanionH264Frame CompanionVideoRoute::wireFrame(capture::H264EncodedFrame& frame) {
  protocol::CompanionH264Frame wire;
  wire.avccPayload = std::move(frame.avccPayload);
  wire.presentationTimeValue = frame.presentationTime.value;
  wire.presentationTimeScale = frame.presentationTime.timescale;
  wire.durationValue = frame.duration.value;
  wire.durationTimeScale = frame.duration.timescale;
  wire.isKeyFrame = frame.isKeyFrame;
  wire.appliedInputRequestID = frame.appliedInputRequestID;
  return wire;
}

protocol::CompanionH264Format CompanionVideoRoute::wireFormat(const capture::H264EncodedFrame& frame) {
  return {frame.width, frame.height, frame.parameterSets, frame.nalUnitHeaderLength};
}

}  // namespace tandrel::runtime
