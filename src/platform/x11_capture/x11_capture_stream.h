#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "capture/display_source.h"
#include "capture/screen_capture_source.h"

namespace tandrel::platform::x11 {

// A stream of one monitor: a grabber thread of its own wakes when Damage
// sees drawing, XInput 2 raw motion or XFixes sees the cursor change, or a
// sample is asked for, no sooner than a frame period after its last look;
// it reads what changed on the monitor (Damage's rectangles, the cursor's
// old and new place) through MIT-SHM into the image that keeps the rest,
// draws the XFixes cursor in, converts to NV12 at the output size into a
// pool of buffers (at the same size only the changed parts, over a copy of
// the last frame) and hands the sample to the output. When nothing on the monitor changed it sends the
// last buffer again as idle only if a sample was asked for (a key frame is
// owed), so a static screen costs one pointer query a period (warps move
// the pointer without raw motion) and the geometry check. Start, stop and
// updates run on `control`; the monitor's geometry comes from `displays`.
std::shared_ptr<capture::ScreenCaptureStream> makeX11CaptureStream(
    std::string displayName, std::shared_ptr<capture::DisplaySource> displays,
    std::shared_ptr<base::Executor> control, capture::CaptureContentFilter filter,
    capture::ScreenCaptureStreamConfiguration configuration,
    std::shared_ptr<capture::ScreenCaptureStreamOutput> output);

}  // namespace tandrel::platform::x11
