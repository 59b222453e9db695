#pragma once

#include <cstdint>
#include <optional>

#include "capture/companion_capture_lifecycle_generation.h"
#include "protocol/companion_stream_messages.h"
#include "runtime/companion_adaptive_video_policy.h"

namespace tandrel::runtime {

class CompanionStreamService;

// A session's stream: its display choice, which the display catalog keeps
// too, and what capture runs with for it, which only the stream service
// writes. Main executor only.
class CompanionSessionStreamState {
 public:
  // The display asked for by the last start or selection; survives resets.
  std::optional<std::uint32_t> displayID;
  // Advanced by every display selection; an older selection stops silently.
  capture::CompanionCaptureLifecycleGeneration displaySelectionRequests;

  // The session's video goes to the device.
  bool isStreaming() const { return isStreaming_; }

 private:
  friend class CompanionStreamService;

  bool isStreaming_ = false;
  // What capture runs with; cleared by every reset.
  std::optional<std::int64_t> framesPerSecond_;
  std::optional<std::int64_t> bitrate_;
  std::optional<std::int64_t> maximumVideoWidth_;
  std::optional<std::int64_t> maximumVideoHeight_;
  // Present for a stream started with the server's defaults.
  std::optional<CompanionAdaptiveVideoPolicy> adaptiveVideoPolicy_;
  // The sanitised report with the highest sequence so far.
  std::optional<protocol::CompanionVideoNetworkSample> latestVideoNetworkSample_;
  CompanionAdaptiveReconfigurationGate adaptiveReconfigurationGate_;
};

}  // namespace tandrel::runtime
