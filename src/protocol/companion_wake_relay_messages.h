#pragma once

// Payload records of the Wake-on-LAN relay: the allowlist a session may
// wake, a wake request and its response. Addresses and ports are read as
// sent; the relay validates them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/uuid.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

// One machine a session may wake.
struct CompanionWakeRelayTargetAuthorization {
  base::Uuid targetMachineID{};
  std::string macAddress{};
  std::string destinationIPv4Address{};  // dotted text
  std::uint16_t port = 0;

  bool operator==(const CompanionWakeRelayTargetAuthorization&) const = default;
};

// Payload of "configureWakeRelayAllowlist": replaces the session's list.
struct CompanionWakeRelayAllowlistCommand {
  CompanionRequestID requestID{};
  std::vector<CompanionWakeRelayTargetAuthorization> targets{};  // written even when empty

  bool operator==(const CompanionWakeRelayAllowlistCommand&) const = default;
};

// Payload of "wakeRelay"; all four target fields must match the allowlist.
struct CompanionWakeRelayRequest {
  CompanionRequestID requestID{};
  base::Uuid targetMachineID{};
  std::string macAddress{};
  std::string destinationIPv4Address{};
  std::uint16_t port = 0;

  bool operator==(const CompanionWakeRelayRequest&) const = default;
};

// Payload of "wakeRelayResponse". The companion fills byteCount exactly when
// the packet was accepted, errorMessage exactly when it was not.
struct CompanionWakeRelayResponse {
  CompanionRequestID requestID{};
  base::Uuid targetMachineID{};
  bool acceptedByRelaySocket = false;
  std::optional<std::int64_t> byteCount{};
  std::optional<std::string> errorMessage{};

  bool operator==(const CompanionWakeRelayResponse&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionWakeRelayTargetAuthorization> {
  static protocol::CompanionWakeRelayTargetAuthorization read(const Json& value);
  static Json write(const protocol::CompanionWakeRelayTargetAuthorization& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionWakeRelayAllowlistCommand> {
  static protocol::CompanionWakeRelayAllowlistCommand read(const Json& value);
  static Json write(const protocol::CompanionWakeRelayAllowlistCommand& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionWakeRelayRequest> {
  static protocol::CompanionWakeRelayRequest read(const Json& value);
  static Json write(const protocol::CompanionWakeRelayRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionWakeRelayResponse> {
  static protocol::CompanionWakeRelayResponse read(const Json& value);
  static Json write(const protocol::CompanionWakeRelayResponse& value);
};
