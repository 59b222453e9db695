#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/child_process.h"
#include "support/interactive_device.h"

namespace tandrel::testing {

// What an authenticated session saw at the device while other connections
// waited: its pings' round trips and the frames of the stream it had
// started (the interactive peer's "every" command).
struct SessionDuringWait {
  std::vector<double> pingMilliseconds;  // sorted
  std::size_t unanswered = 0;
  std::vector<double> frameSeconds;  // each frame's arrival, from the start
  base::Json raw;                    // the peer's line, for failure messages

  // The `percent` percentile of the round trips (0 with none).
  double pingPercentile(int percent) const;
  // Whether a frame arrived in the last `part` of `seconds` (0.5: the second half).
  bool framesArrivedInLast(double part, double seconds) const;
  double longestFrameGapMilliseconds() const;
};

// Starts a stream on `session`: the acknowledgement.
base::Json startStream(InteractiveDevice& session);
// Pings every `period` seconds for `seconds`, counting the frames meanwhile.
SessionDuringWait pingDuringWait(InteractiveDevice& session, double period, double seconds);
// "[ keyring ] <what>: ping p50 .. ms, p99 .., max ..; N frames, longest gap .. ms" on stdout.
void reportDuringWait(const std::string& what, const SessionDuringWait& seen);

// A shell loop repainting the root window of `display` ten times a second,
// so a stream of it has frames to send; it ends with the object.
std::unique_ptr<ChildProcess> changingScreen(const std::string& display);

}  // namespace tandrel::testing
