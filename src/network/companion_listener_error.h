#pragma once

#include <cstdint>
#include <string>

namespace tandrel::network {

// The listener's own error: start found no tailnet address.
struct CompanionListenerError {
  enum class Kind : std::uint8_t { tailnetInterfaceUnavailable };

  static CompanionListenerError tailnetInterfaceUnavailable() { return {Kind::tailnetInterfaceUnavailable}; }
  std::string errorDescription() const;

  Kind kind = Kind::tailnetInterfaceUnavailable;

  bool operator==(const CompanionListenerError&) const = default;
};

// Why CompanionListener::start did not start listening.
struct CompanionListenerStartError {
  enum class Kind : std::uint8_t {
    invalidPort,                  // the port cannot name an endpoint
    tailnetInterfaceUnavailable,  // CompanionListenerError
    listenerCreationFailed,       // the platform refused to make a listener
  };

  static CompanionListenerStartError invalidPort();
  static CompanionListenerStartError tailnetInterfaceUnavailable();
  static CompanionListenerStartError listenerCreationFailed(std::string description);

  Kind kind = Kind::invalidPort;
  std::string description;  // shown to the user as is

  bool operator==(const CompanionListenerStartError&) const = default;
};

}  // namespace tandrel::network
