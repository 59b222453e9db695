#pragma once

#include <cstdint>
#include <string>

namespace tandrel::capture {

// One capturable display. Points are pixels on X11; origins are relative to
// the primary display, which is listed first.
struct CaptureDisplayDescriptor {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool isMain = false;
  double originX = 0;
  double originY = 0;

  // "Name · 1920×1080", as the windows show it.
  std::string summary() const;
  bool operator==(const CaptureDisplayDescriptor&) const = default;
};

}  // namespace tandrel::capture
