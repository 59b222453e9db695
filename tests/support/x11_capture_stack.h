#pragma once

#include "shell/linux/x11_capture_stack.h"

namespace tandrel::testing {

// The capture stack the app composes, for the suites that drive it directly.
using X11CaptureStack = app::X11CaptureStack;

}  // namespace tandrel::testing
