#pragma once

#include <cstdint>
#include <optional>

namespace tandrel::app {

// A request on the local control channel; the value is its identifier on
// the wire (a 32-bit signed integer).
enum class CompanionControlRequest : std::int32_t {
  status = 1,     // the running copy's CompanionControlStatusReply
  pairingQR = 2,  // show a pairing QR code, reply a CompanionCommandReply
  // Our own: a copy started again asks the running one to bring its menu
  // content forward; the reply is empty.
  showMenu = 0x54430001,
};

// The request with this identifier; none for any other value.
inline std::optional<CompanionControlRequest> controlRequestFromIdentifier(std::int32_t identifier) {
  switch (identifier) {
    case static_cast<std::int32_t>(CompanionControlRequest::status):
      return CompanionControlRequest::status;
    case static_cast<std::int32_t>(CompanionControlRequest::pairingQR):
      return CompanionControlRequest::pairingQR;
    case static_cast<std::int32_t>(CompanionControlRequest::showMenu):
      return CompanionControlRequest::showMenu;
    default:
      return std::nullopt;
  }
}

// Why a client exchange failed. Values, not errors: the caller decides.
enum class CompanionControlSendFailure : std::uint8_t {
  portNotFound,  // no copy serves the socket (missing, or nobody listening)
  noReply,       // a copy serves it, but the exchange failed or ended early
};

}  // namespace tandrel::app
