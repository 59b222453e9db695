/*
 * Renders the aggregate state as one display line, reading the addresses and port only when ready
 * and the message only when failed.
 */
#include "network/companion_listener_state.h"

namespace tandrel::network {

std::string CompanionListenerState::statusText() const {
  switch (kind) {
    case Kind::ready: {
      // IPv6 addresses stay unbracketed; the port follows the last colon.
      std::string text = "Available \u00B7 ";
      // Addresses a and b with port 59590 give "a:59590, b:59590"; an empty list leaves nothing
      // between the two dots.
      for (std::size_t i = 0; i < addresses.size(); ++i) {
        if (i != 0) text += ", ";
        text += addresses[i] + ":" + std::to_string(port);
      }
      return text + " \u00B7 tailnet only";
    }
    case Kind::failed: return "Error \u00B7 " + message;
    case Kind::stopped: return "Stopped";
    case Kind::waitingForTailnet: return "Waiting for Tailscale on this computer";
    case Kind::starting: return "Starting\u2026";
  }
  return {};
}

}  // namespace tandrel::network
