/*
 * Builds a display's one-line label: "Main", 1920 and 1080 give "Main · 1920×1080".
 */
#include <string>

#include "runtime/screen_capture_pipeline.h"

namespace tandrel::runtime {

std::string CaptureDisplayDescriptor::summary() const {
  // " · " and "×" in UTF-8.
  return name + " \xC2\xB7 " + std::to_string(width) + "\xC3\x97" + std::to_string(height);
}

}  // namespace tandrel::runtime
