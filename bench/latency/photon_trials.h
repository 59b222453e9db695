#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "latency/flip_window.h"
#include "storm/rfb_client.h"
#include "storm/storm_devices.h"

namespace tandrel::bench {

// Where the flip is read on the screen: a square inside the window, away
// from the cursor in the middle of the screen.
struct ProbePoint {
  int x = 0, y = 0;
  int screenWidth = 0, screenHeight = 0;
};

// One key press through to the picture that shows the flip, on the
// steady clock (CLOCK_MONOTONIC, the clock of the frames' timestamps).
struct PhotonTrial {
  std::chrono::steady_clock::time_point sentAt;
  Flip flip;
  std::optional<std::chrono::steady_clock::time_point> grabbedAt;  // ours only
  std::optional<std::chrono::steady_clock::time_point> firstBytesAt;  // ours: the frame's first bytes arrived
  std::chrono::steady_clock::time_point receivedAt;  // the frame or update arrived whole
  std::chrono::steady_clock::time_point shownAt;     // decoded (ours) or read (RFB)
  bool appliedInputNamed = false;  // the frame named the key press's request
};

struct PhotonRun {
  std::vector<PhotonTrial> trials;
  std::string failure;  // empty when every trial completed
};

// A paired device streaming from the companion at `endpoint` at 60 frames
// a second presses a key `count` times, reading each time the first decoded
// picture that shows the window's flip.
PhotonRun runCompanionTrials(const StormEndpoint& endpoint, const testing::PairedDeviceKeys& keys,
                             const FlipWindow& window, ProbePoint probe, std::size_t count);

// The same through x11vnc on kVncPort at `viewer.host`, with an RFB viewer
// of our own in the namespace `ns`.
PhotonRun runVncTrials(const std::string& ns, const RfbViewerOptions& viewer, const FlipWindow& window,
                       ProbePoint probe, std::size_t count);

}  // namespace tandrel::bench
