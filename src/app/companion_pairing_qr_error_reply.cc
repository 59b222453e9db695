/*
 * Builds the reply that reports a pairing QR error, with its code, a message for the user and,
 * after a lockout, the wait before a retry. The message is the error's own text, a network error's
 * description or a literal from here, depending on the kind.
 */
#include <algorithm>
#include <chrono>

#include "app/companion_control_replies.h"
#include "app/companion_pairing_qr_error.h"
#include "network/companion_listener_error.h"
#include "network/secure_pairing_error.h"

namespace tandrel::app {
namespace {

std::string messageOf(const CompanionPairingQRError& error) {
  using Kind = CompanionPairingQRError::Kind;
  switch (error.kind) {
    // These two kinds show the text given at construction unchanged, so an empty message stays
    // empty.
    case Kind::identityUnavailable:
    case Kind::listenerFailed:
      return error.message;
    case Kind::rateLimited:
      return network::SecurePairingError::rateLimited(error.until).errorDescription();
    case Kind::starting:
      return "Tandrel Companion is still starting its private service. Try again in a few seconds.";
    case Kind::serviceOff:
      return "Connections are off. Turn on “Allow connections” in the Tandrel Companion menu.";
    case Kind::tailscaleRequired:
      return network::CompanionListenerError::tailnetInterfaceUnavailable().errorDescription();
    case Kind::qrUnavailable:
      return "The pairing QR code could not be drawn.";
    case Kind::permissionsRequired:
      return "Allow Screen Recording and Accessibility first: the welcome window shows the pairing code once "
             "both are allowed.";
  }
  return {};
}

// Whole seconds until `until`, rounded up, never below 1.
std::int64_t secondsToRetry(base::Date until, base::Date now) {
  // Rounding up keeps a caller from retrying too early: 12.2 s left gives 13. At or past the end
  // the count is 0 or negative, and the minimum below makes it 1.
  auto left = std::chrono::ceil<std::chrono::seconds>(until - now).count();
  return std::max<std::int64_t>(1, left);
}

}  // namespace

CompanionCommandReply CompanionPairingQRError::commandReply(base::Date now) const {
  auto reply = CompanionCommandReply::failure(std::string(code()), messageOf(*this));
  // Other kinds have no meaningful `until`, so their replies leave this field as failure() set it.
  if (kind == Kind::rateLimited) reply.retryAfterSeconds = secondsToRetry(until, now);
  return reply;
}

}  // namespace tandrel::app
