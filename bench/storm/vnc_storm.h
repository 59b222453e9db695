#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "base/expected.h"
#include "common/process_footprint.h"
#include "storm/storm_devices.h"

namespace tandrel::bench {

struct VncStormResult {
  ProcessFootprint before;  // idle, no client
  ProcessFootprint after;   // every client gone, settled
  StormCounts counts;
};

// The same storm against x11vnc serving `display` inside the namespace
// (loopback only, no password): one RFB client asks for raw framebuffer
// updates and moves the pointer at the streaming device's pace, and
// kTypists clients send `keysEach` keys and `cutTextsEach` 1 MiB cut texts
// each, spread over `seconds`.
base::Expected<VncStormResult, std::string> runVncStorm(const std::string& ns, const std::string& display,
                                                        int seconds, std::size_t keysEach, std::size_t cutTextsEach,
                                                        const std::filesystem::path& log);

}  // namespace tandrel::bench
