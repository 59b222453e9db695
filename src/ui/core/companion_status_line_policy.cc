/*
 * Gives a status its two visible forms, the text of the line and its tone, both derived from the
 * kind. The display name affects the text alone.
 */
#include "ui/core/companion_status_line_policy.h"

namespace tandrel::ui::CompanionStatusLinePolicy {

std::string Status::title() const {
  switch (kind_) {
    case Kind::streamingTest: return "Streaming test \u00B7 " + displayName_;
    case Kind::streaming: return "Streaming \u00B7 " + displayName_;
    case Kind::off: return "Off";
    case Kind::tailscaleNotConnected: return "Tailscale isn\u2019t connected";
    case Kind::needsAttention: return "Needs attention";
    case Kind::preparingStream: return "Preparing the stream\u2026";
    case Kind::setupRequired: return "Setup required";
    case Kind::starting: return "Starting\u2026";
    case Kind::readyWaitingForDevice: return "Ready \u00B7 waiting for your device";
    case Kind::readyConnected: return "Ready \u00B7 connected";
    case Kind::ready: return "Ready";
  }
  return {};
}

// Several kinds share a tone, so a tone can't be mapped back to a kind.
CompanionStatusTone Status::tone() const {
  switch (kind_) {
    case Kind::off: return CompanionStatusTone::off;
    case Kind::tailscaleNotConnected:
    case Kind::needsAttention:
    case Kind::setupRequired: return CompanionStatusTone::warning;
    case Kind::preparingStream:
    case Kind::starting: return CompanionStatusTone::progress;
    case Kind::streamingTest:
    case Kind::streaming:
    case Kind::readyWaitingForDevice:
    case Kind::readyConnected:
    case Kind::ready: return CompanionStatusTone::success;
  }
  // Reached only with a value outside the enum.
  return CompanionStatusTone::off;
}

}  // namespace tandrel::ui::CompanionStatusLinePolicy
