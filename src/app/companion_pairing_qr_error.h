#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/companion_control_replies.h"
#include "base/date.h"

namespace tandrel::app {

// Why no pairing QR code can be shown. Equal when the case and its value
// are equal.
struct CompanionPairingQRError {
  enum class Kind : std::uint8_t {
    identityUnavailable,  // carries the reason's text
    listenerFailed,       // carries the listener's failure text
    rateLimited,          // carries the end of the lockout
    starting,
    serviceOff,
    tailscaleRequired,
    qrUnavailable,
    permissionsRequired,
  };

  static CompanionPairingQRError identityUnavailable(std::string message) {
    return {Kind::identityUnavailable, std::move(message), {}};
  }
  static CompanionPairingQRError listenerFailed(std::string message) {
    return {Kind::listenerFailed, std::move(message), {}};
  }
  static CompanionPairingQRError rateLimited(base::Date until) { return {Kind::rateLimited, {}, until}; }
  static CompanionPairingQRError of(Kind kind) { return {kind, {}, {}}; }

  // The case name, e.g. "tailscaleRequired".
  std::string_view code() const;

  // The error object the command line prints: the code, its message and,
  // for rateLimited, the whole seconds left (rounded up, at least 1).
  CompanionCommandReply commandReply(base::Date now) const;

  Kind kind = Kind::qrUnavailable;
  std::string message;  // identityUnavailable, listenerFailed
  base::Date until{};   // rateLimited

  bool operator==(const CompanionPairingQRError&) const = default;
};

}  // namespace tandrel::app
