#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "capture/display_power.h"
#include "capture/display_source.h"
#include "capture/screen_capture_source.h"

namespace tandrel::platform::x11 {

// Screen capture of the X display `displayName` (empty: $DISPLAY) with the
// monitors of `displays`. The listing, starts, stops and updates run on
// `control`, a queue of the caller's with a thread of its own, so no caller
// waits on the server; each stream grabs on a thread of its own. Windows
// are never left out: the curtain darkens the screens through gamma ramps,
// which a grab does not see.
// Errors: no display or no access is the user-declined failure, no monitor
// the no-display-list one, a monitor gone the no-capture-source one.
std::shared_ptr<capture::ScreenCaptureSource> makeX11ScreenCaptureSource(
    std::string displayName, std::shared_ptr<capture::DisplaySource> displays,
    std::shared_ptr<base::Executor> control);

// Keeps the X display awake with a screensaver suspension (which also holds
// off DPMS, and ends with the connection, so a crash cannot leave it set),
// reads "asleep" from the server-wide DPMS state and wakes by resetting the
// screensaver and forcing DPMS on. The connection opens on first use.
std::shared_ptr<capture::DisplayPower> makeX11DisplayPower(std::string displayName);

}  // namespace tandrel::platform::x11
