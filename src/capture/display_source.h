#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "capture/capture_display_descriptor.h"

namespace tandrel::capture {

// A rectangle in the X server's root-window pixels.
struct RootRectangle {
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool operator==(const RootRectangle&) const = default;
};

// The monitors of the desktop and the window that has the focus. Any
// thread; implementations serialise their own access to the server.
class DisplaySource {
 public:
  using ChangeHandler = std::function<void()>;

  virtual ~DisplaySource() = default;

  // The displays now, the primary first at (0, 0) and the others' origins
  // relative to it; the error text when the server cannot be read.
  virtual base::Expected<std::vector<CaptureDisplayDescriptor>, std::string> displays() = 0;

  // Where a display of `displays()` lies on the root window; none when no
  // such display exists now.
  virtual std::optional<RootRectangle> rootGeometry(std::uint32_t displayID) = 0;

  // The frame of the focused top-level window on the root window; none
  // when no window has the focus.
  virtual std::optional<RootRectangle> focusedWindowFrame() = 0;

  // Called, on a thread of the source's own, after the monitors changed.
  // Replaces any earlier handler; an empty one stops the calls.
  virtual void setChangeHandler(ChangeHandler handler) = 0;
};

}  // namespace tandrel::capture
