#pragma once

// The checked JSON layer. nlohmann::json is silently lax (it narrows
// integers, maps unknown enum texts to the first case, writes NaN as null), so
// every read and write of a wire record goes through JsonCodec<T>.
//
// Inside a codec, failures throw JsonDecodeError / JsonEncodeError; the entry
// points below (parseJson, readJson, decodeJson, encodeJson) catch them and
// return Expected, so no exception leaves this layer.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/date.h"
#include "base/expected.h"
#include "base/uuid.h"

namespace tandrel::base {

using Json = nlohmann::json;  // std::map objects: keys sorted bytewise

struct JsonError {
  std::string message;  // "key.path: reason"; may quote input, escape before logging
  bool operator==(const JsonError&) const = default;
};

inline constexpr int kJsonMaxDepth = 512;

class JsonDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class JsonEncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How one type travels as JSON. Specialise for each wire record:
//   static T read(const Json&);      throws JsonDecodeError
//   static Json write(const T&);     throws JsonEncodeError
template <class T>
struct JsonCodec;

// Parses with a nesting limit; bad UTF-8, trailing bytes and numbers out of
// double range are errors.
Expected<Json, JsonError> parseJson(std::string_view text, int maxDepth = kJsonMaxDepth);

// Compact output, keys sorted, "/" not escaped, non-ASCII written raw.
Expected<std::string, JsonError> dumpJson(const Json& value);

// ---- Reading and writing objects ----

class ObjectReader {
 public:
  // Throws unless `value` is an object.
  explicit ObjectReader(const Json& value, std::string_view what = "object");

  // Present and not null.
  bool has(std::string_view key) const { return find(key) != nullptr; }
  // The value, or null when the key is missing or null.
  const Json* find(std::string_view key) const;

  template <class T>
  T required(std::string_view key) const {
    const Json* value = find(key);
    if (!value) throw JsonDecodeError(std::string(key) + ": missing");
    return readField<T>(key, *value);
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    const Json* value = find(key);
    if (!value) return std::nullopt;
    return readField<T>(key, *value);
  }

  template <class T>
  T optionalOr(std::string_view key, T fallback) const {
    auto value = optional<T>(key);
    return value ? std::move(*value) : std::move(fallback);
  }

  const Json& json() const { return object_; }

 private:
  template <class T>
  static T readField(std::string_view key, const Json& value) {
    try {
      return JsonCodec<T>::read(value);
    } catch (const JsonDecodeError& error) {
      throw JsonDecodeError(std::string(key) + "." + error.what());
    }
  }

  const Json& object_;
};

class ObjectWriter {
 public:
  ObjectWriter() : object_(Json::object()) {}

  template <class T>
  ObjectWriter& set(std::string_view key, const T& value) {
    object_[std::string(key)] = JsonCodec<T>::write(value);
    return *this;
  }

  // Absent optionals are left out, never written as null.
  template <class T>
  ObjectWriter& setOptional(std::string_view key, const std::optional<T>& value) {
    if (value) set(key, *value);
    return *this;
  }

  ObjectWriter& setJson(std::string_view key, Json value) {
    object_[std::string(key)] = std::move(value);
    return *this;
  }

  Json take() { return std::move(object_); }

 private:
  Json object_;
};

// ---- Entry points ----

template <class T>
Expected<T, JsonError> readJson(const Json& value) {
  try {
    return JsonCodec<T>::read(value);
  } catch (const JsonDecodeError& error) {
    return unexpected(JsonError{error.what()});
  } catch (const nlohmann::json::exception& error) {
    return unexpected(JsonError{error.what()});
  }
}

template <class T>
Expected<T, JsonError> decodeJson(std::string_view text) {
  auto parsed = parseJson(text);
  if (!parsed) return unexpected(std::move(parsed).error());
  return readJson<T>(*parsed);
}

template <class T>
Expected<Json, JsonError> writeJson(const T& value) {
  try {
    return JsonCodec<T>::write(value);
  } catch (const JsonEncodeError& error) {
    return unexpected(JsonError{error.what()});
  } catch (const nlohmann::json::exception& error) {
    return unexpected(JsonError{error.what()});
  }
}

template <class T>
Expected<std::string, JsonError> encodeJson(const T& value) {
  auto json = writeJson(value);
  if (!json) return unexpected(std::move(json).error());
  return dumpJson(*json);
}

// ---- Codecs of the basic types ----

template <>
struct JsonCodec<bool> {
  static bool read(const Json& value) {
    if (!value.is_boolean()) throw JsonDecodeError("expected a Boolean");
    return value.get<bool>();
  }
  static Json write(bool value) { return value; }
};

namespace json_detail {
// True when every byte is printable ASCII (0x20 to 0x7E) other than the
// quotation mark and the backslash: the text is its own JSON string
// contents. Eight bytes at a time, for megabytes of Base64.
bool isPlainJsonText(std::string_view text);

// Reads an integer in [min, max]. A float is accepted only when it is a whole
// number in range (1.0, 1e2), as the devices' decoder does.
std::int64_t readSigned(const Json& value, std::int64_t min, std::int64_t max);
std::uint64_t readUnsigned(const Json& value, std::uint64_t max);
}  // namespace json_detail

template <std::integral T>
  requires(!std::same_as<T, bool>)
struct JsonCodec<T> {
  static T read(const Json& value) {
    if constexpr (std::is_signed_v<T>) {
      return static_cast<T>(json_detail::readSigned(value, std::numeric_limits<T>::min(),
                                                    std::numeric_limits<T>::max()));
    } else {
      return static_cast<T>(json_detail::readUnsigned(value, std::numeric_limits<T>::max()));
    }
  }
  static Json write(T value) { return value; }
};

template <>
struct JsonCodec<double> {
  static double read(const Json& value) {
    if (!value.is_number()) throw JsonDecodeError("expected a number");
    return value.get<double>();
  }
  static Json write(double value) {
    if (!std::isfinite(value)) throw JsonEncodeError("number is not finite");
    return value;
  }
};

template <>
struct JsonCodec<std::string> {
  static std::string read(const Json& value) {
    if (!value.is_string()) throw JsonDecodeError("expected a string");
    return value.get<std::string>();
  }
  static Json write(const std::string& value);  // checks UTF-8
};

// Byte strings: standard padded Base64 text.
template <>
struct JsonCodec<Bytes> {
  static Bytes read(const Json& value);
  static Json write(const Bytes& value);
};

template <>
struct JsonCodec<Uuid> {
  static Uuid read(const Json& value);
  static Json write(const Uuid& value) { return value.text(); }
};

// Dates default to the secure-message form: seconds since 2001 as a double.
template <>
struct JsonCodec<Date> {
  static Date read(const Json& value) { return dateFromSecondsSince2001(JsonCodec<double>::read(value)); }
  static Json write(const Date& value) { return JsonCodec<double>::write(secondsSince2001(value)); }
};

// The plain handshake's date form: milliseconds since 1970.
struct MillisecondsSince1970 {
  Date date;
  bool operator==(const MillisecondsSince1970&) const = default;
};
template <>
struct JsonCodec<MillisecondsSince1970> {
  static MillisecondsSince1970 read(const Json& value) {
    return {dateFromMillisecondsSince1970(JsonCodec<double>::read(value))};
  }
  static Json write(const MillisecondsSince1970& value) {
    return JsonCodec<double>::write(millisecondsSince1970(value.date));
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::vector<T> read(const Json& value) {
    if (!value.is_array()) throw JsonDecodeError("expected an array");
    std::vector<T> out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      try {
        out.push_back(JsonCodec<T>::read(value[i]));
      } catch (const JsonDecodeError& error) {
        throw JsonDecodeError("[" + std::to_string(i) + "]." + error.what());
      }
    }
    return out;
  }
  static Json write(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(JsonCodec<T>::write(value));
    return out;
  }
};

// ---- String-valued enumerations ----

// One row of an enumeration's wire table.
template <class E>
struct EnumName {
  E value;
  std::string_view name;
};

// Reads and writes an enumeration through its table; letter case counts and
// an unknown text is an error. Use as:
//   template <> struct JsonCodec<Kind> : EnumJsonCodec<Kind, kKindNames> {};
template <class E, const auto& Table>
struct EnumJsonCodec {
  static E read(const Json& value) {
    if (!value.is_string()) throw JsonDecodeError("expected a string");
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& row : Table) {
      if (row.name == text) return row.value;
    }
    throw JsonDecodeError("unknown value");
  }
  static Json write(E value) { return std::string(nameOf(value)); }
  static std::string_view nameOf(E value) {
    for (const auto& row : Table) {
      if (row.value == value) return row.name;
    }
    throw JsonEncodeError("enumeration value without a name");
  }
  static std::optional<E> fromName(std::string_view text) {
    for (const auto& row : Table) {
      if (row.name == text) return row.value;
    }
    return std::nullopt;
  }
};

}  // namespace tandrel::base
