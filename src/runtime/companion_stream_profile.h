#pragma once

#include <cstdint>
#include <optional>

#include "protocol/companion_stream_messages.h"
#include "runtime/companion_configuration_reader.h"

namespace tandrel::runtime {

// The settings a stream start uses.
struct CompanionStreamProfile {
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrate = 0;
  std::optional<std::int64_t> maximumWidth;
  std::optional<std::int64_t> maximumHeight;
  bool isAdaptive = false;
  bool operator==(const CompanionStreamProfile&) const = default;
};

// With the server's defaults: the configuration under the requested tier's
// caps (absent: high), adaptive. Otherwise the request's own values as
// sent; the encoder configuration bounds them.
CompanionStreamProfile streamProfile(const protocol::CompanionStreamRequest& request,
                                     const CompanionStreamConfiguration& configuration);

}  // namespace tandrel::runtime
