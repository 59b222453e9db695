/*
 * Makes, checks and decodes the app's settings. Decoding takes each missing key from a fallback,
 * which the JSON codec sets to the defaults built from the host name, and replaces the old video
 * defaults with the current ones. The range checks are in validated(), which decoding does not
 * call.
 */
#include "app/companion_configuration.h"

#include "app/companion_host_name.h"
#include "base/whitespace.h"

namespace tandrel::app {

namespace {

// A stored configuration with a lower revision, or with none, may still carry the old video
// defaults below.
constexpr std::int64_t kCurrentVideoDefaultsRevision = 2;
constexpr std::int64_t kOldFramesPerSecond = 30;
constexpr std::int64_t kOldVideoBitrate = 8'000'000;
constexpr std::string_view kFallbackName = "Computer";

}  // namespace

std::string CompanionConfigurationError::errorDescription() const {
  switch (kind) {
    case Kind::invalidPort:
      return "The port must be between 1 and 65,535.";
    case Kind::invalidFrameRate:
      return "The frame rate must be between 5 and 60 frames per second.";
    case Kind::invalidBitrate:
      return "The bitrate must be between 0.5 and 50 Mbps.";
  }
  return {};
}

const CompanionConfiguration& CompanionConfiguration::defaults() {
  // Built on the first call and kept, so a host name changed later is not seen until the process
  // restarts.
  static const CompanionConfiguration value = makeDefaults(companionHostName());
  return value;
}

CompanionConfiguration CompanionConfiguration::makeDefaults(const std::optional<std::string>& hostName) {
  CompanionConfiguration value;
  value.bonjourName = hostName && !hostName->empty() ? *hostName : std::string(kFallbackName);
  return value;
}

base::Expected<CompanionConfiguration, CompanionConfigurationError> CompanionConfiguration::validated() const {
  using Kind = CompanionConfigurationError::Kind;
  // The first failure is the one returned: port 0 with 4 frames per second reports only the port.
  if (listenPort == 0) return base::unexpected(CompanionConfigurationError{Kind::invalidPort});
  if (preferredFramesPerSecond < 5 || preferredFramesPerSecond > 60) {
    return base::unexpected(CompanionConfigurationError{Kind::invalidFrameRate});
  }
  // Both limits are allowed values: 500,000 and 50,000,000 pass, 499,999 does not.
  if (videoBitrate < 500'000 || videoBitrate > 50'000'000) {
    return base::unexpected(CompanionConfigurationError{Kind::invalidBitrate});
  }
  CompanionConfiguration copy = *this;
  copy.bonjourName = base::trimmedWhitespaceAndNewlines(bonjourName);
  // Checked after trimming, so a name of spaces alone also becomes the fallback name. Only the
  // copy changes.
  if (copy.bonjourName.empty()) copy.bonjourName = kFallbackName;
  return copy;
}

CompanionConfiguration decodeCompanionConfiguration(const base::Json& json, const CompanionConfiguration& fallback) {
  base::ObjectReader reader(json, "configuration");
  CompanionConfiguration value;
  value.isListenerEnabled = reader.optionalOr("isListenerEnabled", fallback.isListenerEnabled);
  value.listenPort = reader.optionalOr("listenPort", fallback.listenPort);
  value.bonjourName = reader.optionalOr("bonjourName", fallback.bonjourName);
  value.preferredFramesPerSecond = reader.optionalOr("preferredFramesPerSecond", fallback.preferredFramesPerSecond);
  value.videoBitrate = reader.optionalOr("videoBitrate", fallback.videoBitrate);
  const auto storedRevision = reader.optional<std::int64_t>("videoDefaultsRevision");
  // Both values must match the old defaults. 30 frames at 8,000,000 with revision 1 or none is
  // migrated; 30 frames at 6,000,000 is taken as a choice and stays, as does the old pair under
  // revision 2.
  if (value.preferredFramesPerSecond == kOldFramesPerSecond && value.videoBitrate == kOldVideoBitrate &&
      (!storedRevision || *storedRevision < kCurrentVideoDefaultsRevision)) {
    // A default-constructed value supplies the current video defaults, whatever the fallback
    // holds.
    const CompanionConfiguration current;
    value.preferredFramesPerSecond = current.preferredFramesPerSecond;
    value.videoBitrate = current.videoBitrate;
  }
  // Set even when nothing migrated, so that once saved, a later choice of the old pair is kept.
  value.videoDefaultsRevision = kCurrentVideoDefaultsRevision;
  return value;
}

}  // namespace tandrel::app

namespace tandrel::base {

// Not a field table: each key falls back to a given value, and old video defaults migrate.
app::CompanionConfiguration JsonCodec<app::CompanionConfiguration>::read(const Json& value) {
  return app::decodeCompanionConfiguration(value, app::CompanionConfiguration::defaults());
}

Json JsonCodec<app::CompanionConfiguration>::write(const app::CompanionConfiguration& value) {
  // The revision must be written with the rest; without it a chosen 30 frames at 8,000,000 would
  // be replaced at the next read.
  return ObjectWriter()
      .set("isListenerEnabled", value.isListenerEnabled)
      .set("listenPort", value.listenPort)
      .set("bonjourName", value.bonjourName)
      .set("preferredFramesPerSecond", value.preferredFramesPerSecond)
      .set("videoBitrate", value.videoBitrate)
      .set("videoDefaultsRevision", value.videoDefaultsRevision)
      .take();
}

}  // namespace tandrel::base
