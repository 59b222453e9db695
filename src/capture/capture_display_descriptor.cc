/*
 * Joins a display's name and pixel size into one line of UTF-8 text.
 */
#include <string>

#include "capture/capture_display_descriptor.h"

namespace tandrel::capture {

std::string CaptureDisplayDescriptor::summary() const {
  // " · " and "×" in UTF-8.
  return name + " \xC2\xB7 " + std::to_string(width) + "\xC3\x97" + std::to_string(height);
}

}  // namespace tandrel::capture
