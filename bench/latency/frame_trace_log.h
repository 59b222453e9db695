#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace tandrel::bench {

// The companion's "frame-trace" lines (TANDREL_FRAME_TRACE set): each
// frame, by its presentation time in nanoseconds, with the milliseconds
// after the grab at which it reached each step ("read", "converted", ...).
using FrameSteps = std::map<std::string, double, std::less<>>;
std::map<std::int64_t, FrameSteps> readFrameTrace(std::string_view log);

}  // namespace tandrel::bench
