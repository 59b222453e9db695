#pragma once

#include <string>

#include "base/bytes.h"

namespace tandrel::platform::x11 {

// The monitor name of an EDID base block (display descriptor 0xFC): printable
// ASCII up to the line feed, surrounding spaces trimmed; empty when the
// block is short, has no EDID header or names no monitor.
std::string edidMonitorName(base::ByteView edid);

}  // namespace tandrel::platform::x11
