#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/date.h"
#include "base/expected.h"

namespace tandrel::base {

// One stored setting. Values keep their type: a reader asking for data never
// gets a string, and an integer stays an integer.
using DefaultsValue = std::variant<bool, std::int64_t, double, std::string, Date, Bytes>;

struct UserDefaultsError {
  std::string message;  // no secrets are stored here, but no values are quoted either
  bool operator==(const UserDefaultsError&) const = default;
};

// A per-user key-value store of typed settings, shared by the app and its
// command-line mode. Implementations are safe to call from any thread.
class UserDefaults {
 public:
  virtual ~UserDefaults() = default;

  virtual std::optional<DefaultsValue> value(std::string_view key) const = 0;
  virtual Expected<void, UserDefaultsError> setValue(std::string_view key, DefaultsValue value) = 0;
  virtual Expected<void, UserDefaultsError> removeValue(std::string_view key) = 0;

  // For readers that act on a value being missing. False while the values
  // read are not the stored ones: a stored file that does not parse (its
  // values read as empty) or cannot be read at the moment.
  virtual bool holdsStoredValues() const = 0;
  // What was set aside earlier because it did not parse (a whole settings
  // file), which may still name what it held; nothing when none was. Fails
  // when it exists but cannot be read.
  virtual Expected<std::optional<std::string>, UserDefaultsError> setAsideContent() const = 0;

  // The value under `key` when it has that type; nothing otherwise.
  template <class T>
  std::optional<T> valueOf(std::string_view key) const {
    auto stored = value(key);
    if (!stored) return std::nullopt;
    if (auto* typed = std::get_if<T>(&*stored)) return std::move(*typed);
    return std::nullopt;
  }
  std::optional<Bytes> data(std::string_view key) const { return valueOf<Bytes>(key); }
  std::optional<Date> date(std::string_view key) const { return valueOf<Date>(key); }
};

}  // namespace tandrel::base
