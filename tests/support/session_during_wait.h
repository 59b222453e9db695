#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/json.h"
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

// On `session`, authenticated, while other connections wait: starts a
// stream of `display` (kept changing meanwhile), pings every 50 ms for 8 s
// and expects every ping answered and frames arriving throughout; prints
// the figures as "[ keyring ] <what>: ..." and returns them.
SessionDuringWait expectAnsweredAndStreaming(InteractiveDevice& session, const std::string& display,
                                             const std::string& what);

}  // namespace tandrel::testing
