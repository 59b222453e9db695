#pragma once

#include <cstdint>

namespace tandrel::runtime {

// The settings a stream starts from.
struct CompanionStreamConfiguration {
  std::int64_t framesPerSecond = 60;
  std::int64_t bitrate = 16'000'000;

  bool operator==(const CompanionStreamConfiguration&) const = default;
};

// The runtime's view of the application's configuration store: the current,
// validated settings. Read on the runtime's main executor.
class CompanionConfigurationReader {
 public:
  virtual ~CompanionConfigurationReader() = default;
  virtual CompanionStreamConfiguration streamConfiguration() const = 0;
};

}  // namespace tandrel::runtime
