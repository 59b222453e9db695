/*
 * Pairs each reason for not listening with user-facing text; the missing-tailnet wording is kept
 * once, in errorDescription, and the start error takes it from there.
 */
#include "network/companion_listener_error.h"

namespace tandrel::network {

std::string CompanionListenerError::errorDescription() const {
  switch (kind) {
    case Kind::tailnetInterfaceUnavailable:
      return "Tailscale isn't connected on this computer. Tandrel Companion only works over your tailnet.";
  }
  // Reached only if kind holds a value outside the enum; without a default case, compilers can
  // warn when a new kind has no text.
  return {};
}

CompanionListenerStartError CompanionListenerStartError::invalidPort() {
  // The configuration's own text for a port it cannot use.
  return {Kind::invalidPort, "The port must be between 1 and 65,535."};
}

CompanionListenerStartError CompanionListenerStartError::tailnetInterfaceUnavailable() {
  return {Kind::tailnetInterfaceUnavailable, CompanionListenerError::tailnetInterfaceUnavailable().errorDescription()};
}

CompanionListenerStartError CompanionListenerStartError::listenerCreationFailed(std::string description) {
  return {Kind::listenerCreationFailed, std::move(description)};
}

}  // namespace tandrel::network
