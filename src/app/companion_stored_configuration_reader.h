#pragma once

#include <memory>

#include "app/companion_configuration_store.h"
#include "runtime/companion_configuration_reader.h"

namespace tandrel::app {

// The runtime's view of the stored settings. Main executor only, like the
// store.
class CompanionStoredConfigurationReader final : public runtime::CompanionConfigurationReader {
 public:
  explicit CompanionStoredConfigurationReader(std::shared_ptr<CompanionConfigurationStore> store)
      : store_(std::move(store)) {}

  runtime::CompanionStreamConfiguration streamConfiguration() const override {
    const auto& configuration = store_->current();
    return {configuration.preferredFramesPerSecond, configuration.videoBitrate};
  }

 private:
  std::shared_ptr<CompanionConfigurationStore> store_;
};

}  // namespace tandrel::app
