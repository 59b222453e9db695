#pragma once

#include <cstdint>
#include <string>

#include "capture/h264_encoder_error.h"
#include "capture/screen_capture_source.h"

namespace tandrel::capture {

// Why a capture start, reconfiguration or running capture failed: one of
// the pipeline's own errors, the encoder's, or the display source's.
struct ScreenCaptureError {
  enum class Kind : std::uint8_t {
    noDisplay,
    operationSuperseded,
    displaySleepAssertionFailed,
    cancelled,  // the pipeline went away while a recovery attempt waited
    encoder,
    source,
  };

  static ScreenCaptureError noDisplay() { return {Kind::noDisplay, {}, {}}; }
  static ScreenCaptureError operationSuperseded() { return {Kind::operationSuperseded, {}, {}}; }
  static ScreenCaptureError displaySleepAssertionFailed() { return {Kind::displaySleepAssertionFailed, {}, {}}; }
  static ScreenCaptureError cancelled() { return {Kind::cancelled, {}, {}}; }
  static ScreenCaptureError fromEncoder(H264EncoderError error) { return {Kind::encoder, error, {}}; }
  static ScreenCaptureError fromSource(CaptureSourceError error) { return {Kind::source, {}, std::move(error)}; }

  // The text that the failed state carries and callers show.
  std::string errorDescription() const;
  // The capture source went away for a while (no display, no display list,
  // no capture source); a later start may succeed.
  bool isRecoverable() const;
  bool isScreenRecordingDenied() const {
    return kind == Kind::source && source.code == CaptureSourceError::kUserDeclined;
  }

  bool operator==(const ScreenCaptureError&) const = default;

  Kind kind = Kind::operationSuperseded;
  H264EncoderError encoder;     // kind encoder
  CaptureSourceError source;    // kind source
};

}  // namespace tandrel::capture
