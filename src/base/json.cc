#include "base/json.h"

#include "base/base64.h"
#include "base/utf8.h"

namespace tandrel::base {
namespace {

class DepthExceeded : public std::exception {};

}  // namespace

Expected<Json, JsonError> parseJson(std::string_view text, int maxDepth) {
  // The callback sees each value's depth as it opens; stopping there keeps
  // deeply nested input from costing memory or stack.
  auto limit = [maxDepth](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= maxDepth) {
      throw DepthExceeded();
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), limit, true, false);
  } catch (const DepthExceeded&) {
    return unexpected(JsonError{"nesting deeper than " + std::to_string(maxDepth)});
  } catch (const Json::exception& error) {
    return unexpected(JsonError{error.what()});
  }
}

Expected<std::string, JsonError> dumpJson(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception& error) {
    return unexpected(JsonError{error.what()});
  }
}

ObjectReader::ObjectReader(const Json& value, std::string_view what) : object_(value) {
  if (!value.is_object()) throw JsonDecodeError("expected " + std::string(what));
}

const Json* ObjectReader::find(std::string_view key) const {
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

namespace json_detail {

std::int64_t readSigned(const Json& value, std::int64_t min, std::int64_t max) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(max)) throw JsonDecodeError("integer out of range");
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < min || v > max) throw JsonDecodeError("integer out of range");
    return v;
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Bounds as doubles: 2^63 is exactly representable, max is not. A text
    // just below the int64 minimum parses as a double equal to it, so for
    // 64 bits the minimum itself counts as out of range in float form.
    bool belowMin = d < static_cast<double>(min) ||
                    (min == std::numeric_limits<std::int64_t>::min() && d == static_cast<double>(min));
    if (std::floor(d) != d || belowMin || d >= -static_cast<double>(min) ||
        d > static_cast<double>(max)) {
      throw JsonDecodeError("expected an integer in range");
    }
    return static_cast<std::int64_t>(d);
  }
  throw JsonDecodeError("expected an integer");
}

std::uint64_t readUnsigned(const Json& value, std::uint64_t max) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > max) throw JsonDecodeError("integer out of range");
    return v;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v < 0 || static_cast<std::uint64_t>(v) > max) throw JsonDecodeError("integer out of range");
    return static_cast<std::uint64_t>(v);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (std::floor(d) != d || d < 0 || d >= 18446744073709551616.0 || d > static_cast<double>(max)) {
      throw JsonDecodeError("expected an integer in range");
    }
    auto v = static_cast<std::uint64_t>(d);
    if (v > max) throw JsonDecodeError("integer out of range");
    return v;
  }
  throw JsonDecodeError("expected an integer");
}

}  // namespace json_detail

Json JsonCodec<std::string>::write(const std::string& value) {
  if (!isValidUtf8(value)) throw JsonEncodeError("string is not valid UTF-8");
  return value;
}

Bytes JsonCodec<Bytes>::read(const Json& value) {
  if (!value.is_string()) throw JsonDecodeError("expected Base64 text");
  auto bytes = base64Decode(value.get_ref<const std::string&>());
  if (!bytes) throw JsonDecodeError("invalid Base64");
  return std::move(*bytes);
}

Json JsonCodec<Bytes>::write(const Bytes& value) { return base64Encode(value); }

Uuid JsonCodec<Uuid>::read(const Json& value) {
  if (!value.is_string()) throw JsonDecodeError("expected a UUID string");
  auto id = Uuid::parse(value.get_ref<const std::string&>());
  if (!id) throw JsonDecodeError("invalid UUID");
  return *id;
}

}  // namespace tandrel::base
