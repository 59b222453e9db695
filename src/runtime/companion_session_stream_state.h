#pragma once

#include <cstdint>
#include <optional>

#include "protocol/companion_stream_messages.h"
#include "runtime/companion_adaptive_video_policy.h"
#include "runtime/companion_capture_lifecycle_generation.h"

namespace tandrel::runtime {

// A session's stream settings and display choice. Main executor only.
struct CompanionSessionStreamState {
  // The display asked for by the last start or selection; survives resets.
  std::optional<std::uint32_t> displayID;
  // What capture runs with; cleared by every reset.
  std::optional<std::int64_t> framesPerSecond;
  std::optional<std::int64_t> bitrate;
  std::optional<std::int64_t> maximumVideoWidth;
  std::optional<std::int64_t> maximumVideoHeight;
  // Present for a stream started with the server's defaults.
  std::optional<CompanionAdaptiveVideoPolicy> adaptiveVideoPolicy;
  // The sanitised report with the highest sequence so far.
  std::optional<protocol::CompanionVideoNetworkSample> latestVideoNetworkSample;
  CompanionAdaptiveReconfigurationGate adaptiveReconfigurationGate;
  // Advanced by every display selection; an older selection stops silently.
  CompanionCaptureLifecycleGeneration displaySelectionRequests;
};

}  // namespace tandrel::runtime
