/*
 * Maps each error kind to the fixed sentence a device is shown; only a socket failure adds its
 * numeric code.
 */
#include "runtime/companion_wake_relay_error.h"

namespace tandrel::runtime {

std::string CompanionWakeRelayError::errorDescription() const {
  switch (kind) {
    case Kind::socketFailure:
      return "The Wake-on-LAN socket failed (" + std::to_string(code) + ").";
    case Kind::invalidMACAddress:
      return "The Wake-on-LAN MAC address is invalid.";
    case Kind::invalidIPv4Address:
      return "The Wake-on-LAN IPv4 destination is invalid.";
    case Kind::invalidPort:
      return "The Wake-on-LAN port is invalid.";
    case Kind::allowlistTooLarge:
      return "The Wake-on-LAN allowlist exceeds the allowed limit.";
    case Kind::duplicateTarget:
      return "The Wake-on-LAN allowlist contains a duplicate target.";
    case Kind::targetNotAuthorized:
      return "The Wake-on-LAN target is not authorized for this session.";
    case Kind::sessionNoLongerActive:
      return "The Wake-on-LAN session is no longer active.";
  }
  // Reached only if kind holds a value outside the enumerators. With no default case above, a
  // compiler can warn when a new kind lacks its text.
  return {};
}

}  // namespace tandrel::runtime
