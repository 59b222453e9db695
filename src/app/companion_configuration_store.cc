/*
 * Loads the settings once while the store is constructed, and later publishes and saves new ones.
 * Loading runs from stored bytes to text, JSON, decoded value and validated copy, and a failure on
 * the way yields the whole fallback. Saving goes back from value to bytes and relies on the caller
 * having validated it.
 */
#include "app/companion_configuration_store.h"

namespace tandrel::app {

namespace {

CompanionConfiguration loadConfiguration(const base::UserDefaults& defaults, std::string_view key,
                                         const CompanionConfiguration& fallback) {
  auto data = defaults.data(key);
  if (!data) return fallback;
  auto json = base::parseJson(base::asText(*data));
  if (!json) return fallback;
  try {
    auto checked = decodeCompanionConfiguration(*json, fallback).validated();
    if (!checked) return fallback;
    return std::move(checked).value();
  } catch (const base::JsonDecodeError&) {
    return fallback;
  } catch (const nlohmann::json::exception&) {
    return fallback;
  }
}

}  // namespace

// Loading reads defaults_ and key_, so both must stay declared before configuration_ in the class.
CompanionConfigurationStore::CompanionConfigurationStore(std::shared_ptr<base::UserDefaults> defaults,
                                                         const CompanionConfiguration& fallback)
    : defaults_(std::move(defaults)), configuration_(loadConfiguration(*defaults_, key_, fallback)) {}

base::Expected<void, base::UserDefaultsError> CompanionConfigurationStore::publishAndStore(
    CompanionConfiguration validated) {
  // Published before encoding, so when encoding fails the new value is already current in memory
  // while the stored bytes are untouched.
  configuration_ = validated;
  auto text = base::encodeJson(validated);
  if (!text) return base::unexpected(base::UserDefaultsError{"encoding failed: " + text.error().message});
  return defaults_->setValue(key_, base::toBytes(*text));
}

}  // namespace tandrel::app
