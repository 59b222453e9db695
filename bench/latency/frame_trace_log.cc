/*
 * Reads step timings out of log text into a map ordered by frame; lines without the marker, or
 * without a number and colon after it, are skipped.
 */
#include "latency/frame_trace_log.h"

#include <sstream>

namespace tandrel::bench {

std::map<std::int64_t, FrameSteps> readFrameTrace(std::string_view log) {
  constexpr std::string_view kPrefix = "frame-trace: frame ";
  std::map<std::int64_t, FrameSteps> frames;
  std::istringstream lines{std::string(log)};
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(kPrefix);
    if (at == std::string::npos) continue;
    std::istringstream fields(line.substr(at + kPrefix.size()));
    std::int64_t frame = 0;
    char colon = 0;
    if (!(fields >> frame >> colon) || colon != ':') continue;
    FrameSteps steps;
    std::string name;
    double ms = 0;
    while (fields >> name >> ms) steps[name] = ms;
    // A later line for the same frame replaces all of its earlier steps.
    frames[frame] = std::move(steps);
  }
  return frames;
}

}  // namespace tandrel::bench
