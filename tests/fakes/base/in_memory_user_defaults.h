/*
 * Keeps values in a map and lets a test switch on refused writes or unreadable content through
 * public fields. The switches change only what the methods answer; stored values stay as they are.
 * There is no lock, so use from several threads needs outside ordering.
 */
#pragma once

#include <map>
#include <optional>
#include <string>

#include "base/user_defaults.h"

namespace tandrel::testing {

// User defaults in memory; writes can be made to fail.
class InMemoryUserDefaults final : public base::UserDefaults {
 public:
  std::optional<base::DefaultsValue> value(std::string_view key) const override {
    auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    return found->second;
  }
  base::Expected<void, base::UserDefaultsError> setValue(std::string_view key,
                                                         base::DefaultsValue value) override {
    // Counted before the refusal check, so a refused attempt counts too.
    ++writeCount;
    if (failWrites) return base::unexpected(base::UserDefaultsError{"writes refused"});
    values_.insert_or_assign(std::string(key), std::move(value));
    return {};
  }
  base::Expected<void, base::UserDefaultsError> removeValue(std::string_view key) override {
    ++writeCount;
    if (failWrites) return base::unexpected(base::UserDefaultsError{"writes refused"});
    // Removing a key that is not there succeeds and still counts as a write.
    if (auto found = values_.find(key); found != values_.end()) values_.erase(found);
    return {};
  }

  bool holdsStoredValues() const override { return !unreadable; }
  base::Expected<std::optional<std::string>, base::UserDefaultsError> setAsideContent() const override {
    // Wins over setAside, whatever that holds.
    if (setAsideUnreadable) return base::unexpected(base::UserDefaultsError{"set-aside content unreadable"});
    return setAside;
  }

  bool failWrites = false;
  int writeCount = 0;
  bool unreadable = false;  // as a stored file that does not parse
  std::optional<std::string> setAside;
  bool setAsideUnreadable = false;

 private:
  // The transparent comparator lets find take a string_view without building a std::string.
  std::map<std::string, base::DefaultsValue, std::less<>> values_;
};

}  // namespace tandrel::testing
