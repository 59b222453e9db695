#include "base/json.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/utf8.h"

namespace tandrel::base {
namespace {

// Whether arrays and objects nest deeper than `maxDepth` anywhere in the
// text, counted outside strings. Exact for valid JSON; for invalid text it
// only decides which of two errors is reported.
bool nestsDeeperThan(std::string_view text, int maxDepth) {
  int depth = 0;
  bool inString = false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char character = text[at];
    if (inString) {
      if (character == '\\') {
        ++at;
      } else if (character == '"') {
        inString = false;
      }
    } else if (character == '"') {
      inString = true;
    } else if (character == '[' || character == '{') {
      if (++depth > maxDepth) return true;
    } else if (character == ']' || character == '}') {
      --depth;
    }
  }
  return false;
}

Expected<Json, JsonError> parseJsonText(std::string_view text, int maxDepth) {
  // Checked before parsing, so deeply nested input costs neither memory
  // nor stack. (The library's callback parser could stop there too, but it
  // rescans the enclosing array at the end of every object, which makes a
  // large manifest cost quadratic time.)
  if (nestsDeeperThan(text, maxDepth)) {
    return unexpected(JsonError{"nesting deeper than " + std::to_string(maxDepth)});
  }
  try {
    return Json::parse(text.begin(), text.end(), nullptr, true, false);
  } catch (const Json::exception& error) {
    return unexpected(JsonError{error.what()});
  }
}

// The parser reads a string a character at a time, which makes the Base64
// of a file chunk or an image cost far more than everything else in its
// message. Long string values of plain printable ASCII (no escapes) are
// therefore lifted out before parsing: each is replaced by a short marker
// string that no device can guess, and put back into the parsed tree. The
// replacement is a string token for a string token, so the text's validity
// and structure do not change; anything unexpected parses the text as it
// is.
constexpr std::size_t kLiftedStringMinimum = 16384;

struct LiftedString {
  std::size_t begin;  // the opening quotation mark
  std::size_t end;    // one past the closing one
};

std::vector<LiftedString> findLongPlainStrings(std::string_view text) {
  std::vector<LiftedString> found;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto open = text.find('"', at);
    if (open == std::string_view::npos) break;
    // The first quotation mark after it ends the string unless a backslash
    // came first; then the string is walked escape by escape.
    std::size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return {};  // unterminated: the parser reports it
    const std::string_view contents = text.substr(open + 1, close - open - 1);
    // Plain text holds no backslash; only other text is searched for one.
    const bool plain = json_detail::isPlainJsonText(contents);
    if (!plain && contents.find('\\') != std::string_view::npos) {
      close = open + 1;
      while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
      if (close >= text.size()) return {};
    }
    const std::size_t end = close + 1;
    std::size_t next = end;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t' || text[next] == '\n' || text[next] == '\r')) {
      ++next;
    }
    const bool isKey = next < text.size() && text[next] == ':';
    if (plain && !isKey && end - open >= kLiftedStringMinimum) found.push_back({open, end});
    at = end;
  }
  return found;
}

// Puts each lifted string back where its marker is; the number put back.
std::size_t restoreLifted(Json& value, std::string_view marker, std::string_view text,
                          const std::vector<LiftedString>& lifted) {
  std::size_t restored = 0;
  if (value.is_string()) {
    const auto& string = value.get_ref<const std::string&>();
    if (string.size() > marker.size() && std::string_view(string).substr(0, marker.size()) == marker) {
      std::size_t index = lifted.size();
      const char* digits = string.data() + marker.size();
      std::from_chars(digits, string.data() + string.size(), index);
      if (index < lifted.size()) {
        value = std::string(text.substr(lifted[index].begin + 1, lifted[index].end - lifted[index].begin - 2));
        return 1;
      }
    }
  } else if (value.is_structured()) {
    for (auto& element : value) restored += restoreLifted(element, marker, text, lifted);
  }
  return restored;
}

}  // namespace

Expected<Json, JsonError> parseJson(std::string_view text, int maxDepth) {
  std::vector<LiftedString> lifted;
  if (text.size() >= kLiftedStringMinimum) lifted = findLongPlainStrings(text);
  if (lifted.empty()) return parseJsonText(text, maxDepth);
  auto nonce = crypto::randomBytes(16);
  if (!nonce) return parseJsonText(text, maxDepth);
  // A device cannot write a marker without knowing the nonce.
  const std::string marker = "\x01lifted-" + toHex(*nonce) + "-";
  std::string shortened;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < lifted.size(); ++i) {
    shortened.append(text.substr(copied, lifted[i].begin - copied));
    shortened += "\"\\u0001lifted-" + toHex(*nonce) + "-" + std::to_string(i) + "\"";
    copied = lifted[i].end;
  }
  shortened.append(text.substr(copied));
  auto parsed = parseJsonText(shortened, maxDepth);
  if (!parsed) return parseJsonText(text, maxDepth);  // its own words about the original text
  if (restoreLifted(*parsed, marker, text, lifted) != lifted.size()) return parseJsonText(text, maxDepth);
  return parsed;
}

namespace {

std::string dumpAlone(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// The library's compact form, written by the library for every scalar and
// every short string, while long strings that need no escape (Base64 above
// all) are copied as they are instead of being looked at a byte at a time.
void appendDump(std::string& out, const Json& value) {
  if (value.is_object()) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, element] : value.items()) {
      if (!first) out.push_back(',');
      first = false;
      out += dumpAlone(Json(key));
      out.push_back(':');
      appendDump(out, element);
    }
    out.push_back('}');
  } else if (value.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& element : value) {
      if (!first) out.push_back(',');
      first = false;
      appendDump(out, element);
    }
    out.push_back(']');
  } else if (value.is_string() && value.get_ref<const std::string&>().size() >= kLiftedStringMinimum &&
             json_detail::isPlainJsonText(value.get_ref<const std::string&>())) {
    out.push_back('"');
    out += value.get_ref<const std::string&>();
    out.push_back('"');
  } else {
    out += dumpAlone(value);
  }
}

// The length of the long strings in `value`: none means the library can
// write it alone.
std::size_t longStringLength(const Json& value) {
  if (value.is_string()) {
    const std::size_t length = value.get_ref<const std::string&>().size();
    return length >= kLiftedStringMinimum ? length : 0;
  }
  if (!value.is_structured()) return 0;
  std::size_t length = 0;
  for (const auto& element : value) length += longStringLength(element);
  return length;
}

}  // namespace

Expected<std::string, JsonError> dumpJson(const Json& value) {
  try {
    const std::size_t longLength = longStringLength(value);
    if (longLength == 0) return dumpAlone(value);
    std::string out;
    out.reserve(longLength + 4096);  // one allocation for megabytes of Base64
    appendDump(out, value);
    return out;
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

namespace {

// Blocks of a fixed length with no early exit inside, so the compiler turns
// the inner loop into vector compares.
__attribute__((always_inline)) inline bool plainJsonTextBlocks(std::string_view text) {
  constexpr std::size_t kBlock = 64;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  auto refused = [](unsigned char byte) {
    return static_cast<unsigned char>((static_cast<unsigned char>(byte - 0x20) >= 0x5F) | (byte == '"') |
                                      (byte == '\\'));
  };
  std::size_t at = 0;
  for (; at + kBlock <= text.size(); at += kBlock) {
    unsigned char any = 0;
    for (std::size_t i = 0; i < kBlock; ++i) any |= refused(bytes[at + i]);
    if (any) return false;
  }
  for (; at < text.size(); ++at) {
    if (refused(bytes[at])) return false;
  }
  return true;
}

bool plainJsonTextDefault(std::string_view text) { return plainJsonTextBlocks(text); }

#if defined(__x86_64__)
// Chosen at run time rather than by an ifunc resolver, which runs before
// the sanitizers' runtimes are ready.
__attribute__((target("avx2"))) bool plainJsonTextAvx2(std::string_view text) { return plainJsonTextBlocks(text); }
#endif

}  // namespace

bool isPlainJsonText(std::string_view text) {
#if defined(__x86_64__)
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  if (hasAvx2) return plainJsonTextAvx2(text);
#endif
  return plainJsonTextDefault(text);
}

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
