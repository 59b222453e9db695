#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/date.h"
#include "base/expected.h"
#include "base/user_defaults.h"

namespace tandrel::runtime {

inline constexpr std::string_view kLastStreamStartedAtKey = "TandrelCompanion.last-stream-started-at.v1";

// Remembers when a device last started a stream, as a date value under one
// key of the user defaults.
class CompanionStreamActivityStore {
 public:
  explicit CompanionStreamActivityStore(std::shared_ptr<base::UserDefaults> defaults,
                                        std::string key = std::string(kLastStreamStartedAtKey))
      : defaults_(std::move(defaults)), key_(std::move(key)) {}

  base::Expected<void, base::UserDefaultsError> recordStreamStarted(base::Date date);
  std::optional<base::Date> lastStreamStartedAt() const;

  const std::string& key() const { return key_; }

 private:
  std::shared_ptr<base::UserDefaults> defaults_;
  std::string key_;
};

}  // namespace tandrel::runtime
