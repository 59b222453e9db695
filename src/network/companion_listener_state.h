#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tandrel::network {

// The listener's aggregate state as the menu and the settings window show it.
struct CompanionListenerState {
  enum class Kind : std::uint8_t { ready, failed, stopped, waitingForTailnet, starting };

  // The addresses of the ready address listeners, in listener order.
  static CompanionListenerState ready(std::vector<std::string> addresses, std::uint16_t port) {
    return {Kind::ready, std::move(addresses), port, {}};
  }
  static CompanionListenerState failed(std::string message) { return {Kind::failed, {}, 0, std::move(message)}; }
  static CompanionListenerState stopped() { return {Kind::stopped, {}, 0, {}}; }
  static CompanionListenerState waitingForTailnet() { return {Kind::waitingForTailnet, {}, 0, {}}; }
  static CompanionListenerState starting() { return {Kind::starting, {}, 0, {}}; }

  // One line, e.g. "Available · 100.64.0.1:59590 · tailnet only".
  std::string statusText() const;

  Kind kind = Kind::stopped;
  std::vector<std::string> addresses;  // ready only
  std::uint16_t port = 0;              // ready only
  std::string message;                 // failed only

  bool operator==(const CompanionListenerState&) const = default;
};

}  // namespace tandrel::network
