#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/executor.h"
#include "base/uuid.h"
#include "capture/companion_video_flight_window.h"
#include "capture/h264_encoded_frame.h"
#include "protocol/companion_h264_frame.h"
#include "protocol/companion_stream_messages.h"

namespace tandrel::runtime {

class CompanionServerSession;

// The link from the encoder's delivery to the session that owns the stream.
// Frames reach the session only after a key frame with its parameter sets
// has gone out as a video format since the last attach, so the device
// always has the format before the first frame. Each sent frame's encoder
// completion passes through the flight window.
//
// attach, detach and isRouted run on the main executor, deliver on the
// encoder's delivery queue; the lock guards the attachment only and is
// never held while a job is enqueued or the flight window is called. The
// session is held weakly.
class CompanionVideoRoute {
 public:
  using Completion = std::function<void()>;
  using DeliveryObserver = std::function<void(const base::Uuid& sessionID)>;

  static constexpr double kStallTimeoutSeconds = 0.5;
  static constexpr std::int64_t kDefaultFrameRate = 30;

  // `flightQueue` runs the flight window's timeouts; the route and every
  // frame in flight keep it.
  explicit CompanionVideoRoute(std::shared_ptr<base::Executor> flightQueue);
  CompanionVideoRoute(const CompanionVideoRoute&) = delete;
  CompanionVideoRoute& operator=(const CompanionVideoRoute&) = delete;

  // Routes frames to `session` from its next key frame on; `observer` runs
  // after each of its frames was sent.
  void attach(const std::shared_ptr<CompanionServerSession>& session, std::optional<std::int64_t> framesPerSecond,
              DeliveryObserver observer);
  // With an id, only when that session is attached and alive; without one,
  // always. Resets the flight window when it detached.
  bool detach(const std::optional<base::Uuid>& sessionID);
  bool isRouted(const base::Uuid& sessionID) const;

  // The encoder's frame handler; calls `completion` exactly once, at once
  // for a dropped frame, else through the flight window once it was sent.
  void deliver(capture::H264EncodedFrame frame, Completion completion);
  // A device's receipt for the frame with this presentation-time value.
  void recordReceipt(std::int64_t presentationTimeValue);

  capture::CompanionVideoFlightWindow& flightWindow() { return *flightWindow_; }

  // The wire forms of an encoded frame.
  static protocol::CompanionH264Frame wireFrame(capture::H264EncodedFrame& frame);
  static protocol::CompanionH264Format wireFormat(const capture::H264EncodedFrame& frame);

 private:
  struct Target;
  std::optional<Target> resolveTarget(const capture::H264EncodedFrame& frame);  // locked
  bool isRoutedLocked(const base::Uuid& sessionID) const;

  const std::shared_ptr<base::Executor> flightQueue_;
  const std::shared_ptr<capture::CompanionVideoFlightWindow> flightWindow_;
  mutable std::mutex lock_;
  // Guarded by lock_.
  std::weak_ptr<CompanionServerSession> session_;
  bool hasVideoFormat_ = false;
  DeliveryObserver deliveryObserver_;
};

}  // namespace tandrel::runtime
