#pragma once

#include <memory>

#include "app/companion_configuration_store.h"
#include "runtime/companion_configuration_reader.h"

namespace tandrel::testing {

// The runtime's view of the stored settings. Main executor only, like the
// store.
class StoredConfigurationReader final : public runtime::CompanionConfigurationReader {
 public:
  explicit StoredConfigurationReader(std::shared_ptr<app::CompanionConfigurationStore> store)
      : store_(std::move(store)) {}

  runtime::CompanionStreamConfiguration streamConfiguration() const override {
    const auto& configuration = store_->current();
    return {configuration.preferredFramesPerSecond, configuration.videoBitrate};
  }

 private:
  std::shared_ptr<app::CompanionConfigurationStore> store_;
};

}  // namespace tandrel::testing
