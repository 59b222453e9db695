#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"

struct xcb_connection_t;

namespace tandrel::platform::x11 {

// One CRTC's gamma ramp: three channels of equal length.
struct CrtcGammaRamp {
  std::uint32_t crtc = 0;
  std::vector<std::uint16_t> red;
  std::vector<std::uint16_t> green;
  std::vector<std::uint16_t> blue;

  bool isZero() const;
  bool operator==(const CrtcGammaRamp&) const = default;
};

// The ramps of every CRTC that drives an output now and has a gamma ramp:
// the physical screens. A CRTC without a ramp (size 0) is not physical.
base::Expected<std::vector<CrtcGammaRamp>, std::string> readActiveCrtcGammaRamps(xcb_connection_t* connection,
                                                                                 std::uint32_t root);

// Writes `ramp` to its CRTC; false when the server refused.
bool writeCrtcGammaRamp(xcb_connection_t* connection, const CrtcGammaRamp& ramp);

// The same CRTC with every entry 0: a black screen.
CrtcGammaRamp zeroed(const CrtcGammaRamp& ramp);

// A line-based text form of saved ramps, so a crash leaves them readable on
// disk: "crtc <id> <size>" then three lines of hexadecimal entries.
std::string serializeGammaRamps(const std::vector<CrtcGammaRamp>& ramps);
std::optional<std::vector<CrtcGammaRamp>> parseGammaRamps(const std::string& text);

}  // namespace tandrel::platform::x11
