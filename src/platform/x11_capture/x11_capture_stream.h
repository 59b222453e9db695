#pragma once

#include <memory>
#include <string>

#include "base/executor.h"
#include "capture/display_source.h"
#include "capture/screen_capture_source.h"

namespace tandrel::platform::x11 {

// A stream of one monitor: a grabber thread of its own wakes at the
// configured rate, reads the monitor through MIT-SHM, draws the XFixes
// cursor in, converts to NV12 at the output size into a pool of buffers
// and hands the sample to the output. Ticks where Damage saw no drawing on
// the monitor and the cursor stayed put resend the last buffer as idle, so
// a static screen costs one small round trip a tick. Start, stop and
// updates run on `control`; the monitor's geometry comes from `displays`.
std::shared_ptr<capture::ScreenCaptureStream> makeX11CaptureStream(
    std::string displayName, std::shared_ptr<capture::DisplaySource> displays,
    std::shared_ptr<base::Executor> control, capture::CaptureContentFilter filter,
    capture::ScreenCaptureStreamConfiguration configuration,
    std::shared_ptr<capture::ScreenCaptureStreamOutput> output);

}  // namespace tandrel::platform::x11
