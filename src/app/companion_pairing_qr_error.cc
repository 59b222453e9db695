/*
 * Gives each error kind the fixed text that commandReply uses as its code.
 */
#include "app/companion_pairing_qr_error.h"

namespace tandrel::app {

std::string_view CompanionPairingQRError::code() const {
  switch (kind) {
    case Kind::identityUnavailable:
      return "identityUnavailable";
    case Kind::listenerFailed:
      return "listenerFailed";
    case Kind::rateLimited:
      return "rateLimited";
    // runPairingQR compares a reply's error with this exact text to decide on a retry, so the two
    // must change together.
    case Kind::starting:
      return "starting";
    case Kind::serviceOff:
      return "serviceOff";
    case Kind::tailscaleRequired:
      return "tailscaleRequired";
    case Kind::qrUnavailable:
      return "qrUnavailable";
    case Kind::permissionsRequired:
      return "permissionsRequired";
  }
  // Reached only if `kind` holds a value outside the enum.
  return {};
}

}  // namespace tandrel::app
