#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace tandrel::app {

// The running copy's answer to a status request.
struct CompanionControlStatusReply {
  std::int64_t streamingClientCount = 0;
  std::optional<bool> screenRecordingActive;

  // Sorted keys, "/" as it is; "{}" when encoding fails.
  std::string jsonData() const;
  static base::Expected<CompanionControlStatusReply, base::JsonError> decode(std::string_view json);

  bool operator==(const CompanionControlStatusReply&) const = default;
};

// The answer to a pairing-QR request and every error object the command
// line prints. Every field is optional and left out when absent.
struct CompanionCommandReply {
  std::optional<std::int64_t> expiresInSeconds;
  std::optional<std::string> window;  // "shown" marks success
  std::optional<std::string> error;   // machine-readable code
  std::optional<std::string> message;
  std::optional<std::int64_t> retryAfterSeconds;

  static CompanionCommandReply failure(std::string error, std::string message) {
    CompanionCommandReply reply;
    reply.error = std::move(error);
    reply.message = std::move(message);
    return reply;
  }

  // Sorted keys, "/" as it is; "{}" when encoding fails.
  std::string jsonData() const;
  // Accepts any subset of the keys; unknown keys are dropped.
  static base::Expected<CompanionCommandReply, base::JsonError> decode(std::string_view json);

  bool operator==(const CompanionCommandReply&) const = default;
};

}  // namespace tandrel::app

template <>
struct tandrel::base::JsonCodec<tandrel::app::CompanionControlStatusReply> {
  static app::CompanionControlStatusReply read(const Json& value);
  static Json write(const app::CompanionControlStatusReply& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::app::CompanionCommandReply> {
  static app::CompanionCommandReply read(const Json& value);
  static Json write(const app::CompanionCommandReply& value);
};
