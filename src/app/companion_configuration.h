#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/expected.h"
#include "base/json.h"

namespace tandrel::app {

struct CompanionConfigurationError {
  enum class Kind : std::uint8_t { invalidPort, invalidFrameRate, invalidBitrate };
  std::string errorDescription() const;
  Kind kind;
  bool operator==(const CompanionConfigurationError&) const = default;
};

// The user's settings for the service.
struct CompanionConfiguration {
  bool isListenerEnabled = true;
  std::uint16_t listenPort = 59590;
  std::string bonjourName = "Computer";
  std::int64_t preferredFramesPerSecond = 60;
  std::int64_t videoBitrate = 16'000'000;
  std::int64_t videoDefaultsRevision = 2;

  // The default value with this machine's name, built once on first use.
  static const CompanionConfiguration& defaults();
  // The default value for a given host name; "Computer" when there is none.
  static CompanionConfiguration makeDefaults(const std::optional<std::string>& hostName);

  // A checked copy with the name trimmed ("Computer" when nothing is left); the
  // first failing check wins: port, frame rate, bitrate.
  base::Expected<CompanionConfiguration, CompanionConfigurationError> validated() const;

  bool operator==(const CompanionConfiguration&) const = default;
};

// Reads a stored configuration: every key is optional (missing or null take
// `fallback`'s value), a wrong type fails the whole value, the old 30 fps /
// 8 Mbit/s video defaults migrate to the current ones, and the revision is
// always the current one. Not validated.
CompanionConfiguration decodeCompanionConfiguration(const base::Json& json, const CompanionConfiguration& fallback);

}  // namespace tandrel::app

namespace tandrel::base {

// Decoding falls back to CompanionConfiguration::defaults(); encoding writes
// all six keys.
template <>
struct JsonCodec<app::CompanionConfiguration> {
  static app::CompanionConfiguration read(const Json& value);
  static Json write(const app::CompanionConfiguration& value);
};

}  // namespace tandrel::base
