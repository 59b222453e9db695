/*
 * Maps an error's kind to a display text and to a yes or no on retrying, with the text taken from
 * the nested error for the encoder and source kinds.
 */
#include "capture/screen_capture_error.h"

namespace tandrel::capture {

std::string ScreenCaptureError::errorDescription() const {
  switch (kind) {
    case Kind::noDisplay:
      return "No capturable display is available.";
    case Kind::operationSuperseded:
      return "The capture operation was replaced.";
    case Kind::displaySleepAssertionFailed:
      return "Unable to keep the display awake for screen sharing.";
    case Kind::cancelled:
      return "The capture operation was cancelled.";
    case Kind::encoder:
      return encoder.errorDescription();
    case Kind::source:
      return source.description;
  }
  return {};
}

bool ScreenCaptureError::isRecoverable() const {
  // A source error decides for itself; encoder errors, cancellation, replacement and a failed
  // sleep assertion do not count as recoverable.
  return kind == Kind::noDisplay || (kind == Kind::source && source.isRecoverable());
}

}  // namespace tandrel::capture
