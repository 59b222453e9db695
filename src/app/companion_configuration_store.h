#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/companion_configuration.h"
#include "base/published.h"
#include "base/user_defaults.h"

namespace tandrel::app {

inline constexpr std::string_view kConfigurationDefaultsKey = "TandrelCompanion.configuration.v1";

// The published settings, loaded once from the user defaults. An unreadable
// or invalid stored value is replaced in memory by the defaults and left in
// place until the next save. Used on the main executor.
class CompanionConfigurationStore {
 public:
  explicit CompanionConfigurationStore(std::shared_ptr<base::UserDefaults> defaults,
                                       const CompanionConfiguration& fallback = CompanionConfiguration::defaults());
  CompanionConfigurationStore(const CompanionConfigurationStore&) = delete;
  CompanionConfigurationStore& operator=(const CompanionConfigurationStore&) = delete;

  base::Published<CompanionConfiguration>& configuration() { return configuration_; }
  const CompanionConfiguration& current() const { return *configuration_; }

  // For the settings' setters: publishes an already validated value, then
  // writes its JSON under the key.
  base::Expected<void, base::UserDefaultsError> publishAndStore(CompanionConfiguration validated);

  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<base::UserDefaults> defaults_;
  std::string key_ = std::string(kConfigurationDefaultsKey);
  base::Published<CompanionConfiguration> configuration_;
};

}  // namespace tandrel::app
