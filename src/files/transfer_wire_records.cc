/*
 * Turns the JSON payloads of file commands into typed records and typed records back into JSON
 * bytes. Decoding goes through one template that parses the text and hands the object to the
 * reader specialised for the record; chunks first try a direct flat reader and fall back to the
 * general parser. Every failure while reading comes back as a complaint text rather than an
 * exception. Receipts, chunks and the canonical manifest are assembled as text by hand, so their
 * key order is fixed by the order of the statements, while plans and prepare requests go through a
 * JSON tree. The manifest digest is taken over the exact canonical text.
 */
#include "files/transfer_wire_records.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/large_buffer_pool.h"
#include "files/transfer_identifiers.h"

namespace tandrel::files {
namespace {

using base::Json;
using base::JsonCodec;
using base::JsonDecodeError;
using base::ObjectReader;

// Walks the flat array two entries at a time, so [A, 0, B, 4096] becomes {A: 0, B: 4096}. An empty
// array gives an empty map, and an odd length is refused before the loop because value[i + 1]
// would run past the end on the last step.
WireOffsets readOffsets(const Json& value) {
  if (!value.is_array()) throw JsonDecodeError("expected an array");
  if (value.size() % 2 != 0) throw JsonDecodeError("expected pairs of an id and an offset");
  WireOffsets offsets;
  for (std::size_t i = 0; i < value.size(); i += 2) {
    try {
      // A later pair for the same id wins.
      offsets[JsonCodec<base::Uuid>::read(value[i])] = JsonCodec<std::int64_t>::read(value[i + 1]);
    } catch (const JsonDecodeError& error) {
      // The index in the complaint is that of the pair's id, even when the offset is the bad half:
      // a wrong offset at position 3 is reported under [2].
      throw JsonDecodeError("[" + std::to_string(i) + "]." + error.what());
    }
  }
  return offsets;
}

// Follows the map's order, so the pairs come out sorted by id whatever order they were inserted
// in, and equal maps give equal arrays.
Json writeOffsets(const WireOffsets& offsets) {
  Json out = Json::array();
  for (const auto& [id, offset] : offsets) {
    out.push_back(id.text());
    out.push_back(offset);
  }
  return out;
}

// Declared without a body on purpose of the language rule: decoding a record that has no
// specialisation below fails to compile instead of failing at run time.
template <class Record>
struct Reader;

template <>
struct Reader<WirePrepareRequest> {
  static WirePrepareRequest read(const ObjectReader& object) {
    WirePrepareRequest request;
    request.manifest = object.required<WireManifest>("manifest");
    const Json* offsets = object.find("requestedOffsets");
    // The key is looked up by hand because the alternating array is read by readOffsets rather
    // than by a JsonCodec. An absent key is an error, while an empty array is accepted as no
    // offsets.
    if (!offsets) throw JsonDecodeError("requestedOffsets: missing");
    try {
      request.requestedOffsets = readOffsets(*offsets);
    } catch (const JsonDecodeError& error) {
      throw JsonDecodeError(std::string("requestedOffsets") + error.what());
    }
    return request;
  }
};

template <>
struct Reader<WireChunk> {
  static WireChunk read(const ObjectReader& object) {
    // The values fill the struct by position, so their order must follow the field declarations.
    // The two ids share a type, and swapping them would still compile. A braced list is evaluated
    // left to right, which makes the first bad key in this order the one reported.
    return {object.required<base::Uuid>("transferID"), object.required<base::Uuid>("itemID"),
            object.required<std::string>("relativePath"), object.required<std::int64_t>("offset"),
            object.required<base::Bytes>("data"),         object.required<std::string>("sha256")};
  }
};

template <>
struct Reader<WireChunkRequest> {
  static WireChunkRequest read(const ObjectReader& object) {
    return {object.required<base::Uuid>("transferID"), object.required<base::Uuid>("itemID"),
            object.required<std::string>("relativePath"), object.required<std::int64_t>("offset"),
            object.required<std::int64_t>("maximumByteCount")};
  }
};

template <>
struct Reader<WireCompletionRequest> {
  static WireCompletionRequest read(const ObjectReader& object) {
    // A plain transfer of the digest text: it is not compared with a manifest here, nor is its
    // form checked.
    return {object.required<base::Uuid>("transferID"), object.required<std::string>("manifestSHA256")};
  }
};

template <>
struct Reader<WireSuspension> {
  static WireSuspension read(const ObjectReader& object) {
    return {object.required<base::Uuid>("transferID"), object.required<bool>("suspended")};
  }
};

template <>
struct Reader<WireCancellation> {
  static WireCancellation read(const ObjectReader& object) { return {object.required<base::Uuid>("transferID")}; }
};

template <>
struct Reader<WireChunkReceipt> {
  static WireChunkReceipt read(const ObjectReader& object) {
    return {object.required<base::Uuid>("transferID"), object.required<base::Uuid>("itemID"),
            object.required<std::int64_t>("acceptedNextOffset"), object.required<std::string>("sha256")};
  }
};

template <>
struct Reader<WireRemotePlan> {
  static WireRemotePlan read(const ObjectReader& object) {
    const Json* offsets = object.find("acceptedOffsets");
    if (!offsets) throw JsonDecodeError("acceptedOffsets: missing");
    // Wraps the map as the plan's single field; the same pair rules apply as for the requested
    // offsets.
    return {readOffsets(*offsets)};
  }
};

// A chunk carries megabytes of Base64, which the general JSON parser reads a
// character at a time. The common form, one flat object of plain ASCII
// strings (no escapes), integers and Booleans with each key once, is read
// here directly; anything else, and anything this reader would refuse, goes
// to the general parser, which decides and words the complaint.
struct FlatValue {
  enum class Type { string, integer, boolean } type;
  std::string_view text;  // a string's contents, an integer's digits, true or false
};

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// An empty result means "not handled here", not "invalid": the caller then gives the same text to
// the general parser. That is why each doubtful form below can simply give up without a message.
std::optional<std::map<std::string_view, FlatValue>> readFlatObject(std::string_view text) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && isJsonSpace(text[at])) ++at;
  };
  // Leaves `at` just behind the closing quotation mark on success. The search stops at the first
  // quotation mark, even an escaped one, but the contents then end in a backslash and fail the
  // plain text test.
  auto plainString = [&]() -> std::optional<std::string_view> {
    if (at >= text.size() || text[at] != '"') return std::nullopt;
    const std::size_t start = ++at;
    const auto close = text.find('"', start);
    if (close == std::string_view::npos) return std::nullopt;
    const auto contents = text.substr(start, close - start);
    if (!base::json_detail::isPlainJsonText(contents)) return std::nullopt;
    at = close + 1;
    return contents;
  };
  std::map<std::string_view, FlatValue> object;
  skipSpace();
  // The bounds test comes before the increment in the same condition, so the character is consumed
  // only when there is one.
  if (at >= text.size() || text[at++] != '{') return std::nullopt;
  skipSpace();
  if (at < text.size() && text[at] == '}') return std::nullopt;  // rare; the general parser reads it
  for (;;) {
    skipSpace();
    auto key = plainString();
    if (!key) return std::nullopt;
    skipSpace();
    if (at >= text.size() || text[at++] != ':') return std::nullopt;
    skipSpace();
    if (at >= text.size()) return std::nullopt;
    FlatValue value{FlatValue::Type::string, {}};
    const char first = text[at];
    if (first == '"') {
      auto string = plainString();
      if (!string) return std::nullopt;
      value = {FlatValue::Type::string, *string};
    } else if (first == '-' || (first >= '0' && first <= '9')) {
      const std::size_t start = at;
      if (text[at] == '-') ++at;
      if (at >= text.size() || text[at] < '0' || text[at] > '9') return std::nullopt;
      // A leading zero followed by a digit is not a JSON number, so 07 is turned away here while 0
      // and -0 pass.
      if (text[at] == '0' && at + 1 < text.size() && text[at + 1] >= '0' && text[at + 1] <= '9') return std::nullopt;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
      // Only whole numbers are taken. For 1.5 or 1e3 the digits before the mark would otherwise be
      // mistaken for the complete value.
      if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) return std::nullopt;
      value = {FlatValue::Type::integer, text.substr(start, at - start)};
    } else if (text.substr(at, 4) == "true") {
      value = {FlatValue::Type::boolean, text.substr(at, 4)};
      at += 4;
    } else if (text.substr(at, 5) == "false") {
      value = {FlatValue::Type::boolean, text.substr(at, 5)};
      at += 5;
    } else {
      return std::nullopt;
    }
    // emplace refuses a key already present. Giving up then leaves the treatment of duplicate keys
    // to the general parser, instead of settling here which value counts.
    if (!object.emplace(*key, value).second) return std::nullopt;
    skipSpace();
    if (at >= text.size()) return std::nullopt;
    if (text[at] == ',') {
      // A comma must be followed by another key: in {"a":1,} the next round finds the brace where
      // a string should start and gives up.
      ++at;
      continue;
    }
    if (text[at++] != '}') return std::nullopt;
    skipSpace();
    // Anything but white space after the closing brace disqualifies the text.
    if (at != text.size()) return std::nullopt;
    return object;
  }
}

std::optional<std::string_view> flatString(const std::map<std::string_view, FlatValue>& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->second.type != FlatValue::Type::string) return std::nullopt;
  return found->second.text;
}

// Range is checked here, since readFlatObject only looked at the digits. 9223372036854775807 is
// read, while 9223372036854775808 makes from_chars report an error and yields nothing.
std::optional<std::int64_t> flatInteger(const std::map<std::string_view, FlatValue>& object, std::string_view key) {
  const auto found = object.find(key);
  if (found == object.end() || found->second.type != FlatValue::Type::integer) return std::nullopt;
  std::int64_t value = 0;
  const auto text = found->second.text;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Requires all six keys with the right types, plus readable ids and Base64; one failure gives up
// the whole chunk so the general path can report it. The two texts are copied into the record,
// which therefore no longer depends on the input.
std::optional<WireChunk> readFlatChunk(std::string_view text) {
  const auto object = readFlatObject(text);
  if (!object) return std::nullopt;
  const auto transferID = flatString(*object, "transferID");
  const auto itemID = flatString(*object, "itemID");
  const auto relativePath = flatString(*object, "relativePath");
  const auto offset = flatInteger(*object, "offset");
  const auto data = flatString(*object, "data");
  const auto sha256 = flatString(*object, "sha256");
  if (!transferID || !itemID || !relativePath || !offset || !data || !sha256) return std::nullopt;
  auto transfer = base::Uuid::parse(*transferID);
  auto item = base::Uuid::parse(*itemID);
  auto bytes = base::base64Decode(*data);
  if (!transfer || !item || !bytes) return std::nullopt;
  return WireChunk{*transfer, *item, std::string(*relativePath), *offset, std::move(*bytes), std::string(*sha256)};
}

void appendInteger(std::string& out, std::int64_t value) { out += std::to_string(value); }

base::Bytes bytesOf(std::string_view text) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(text.data());
  return base::Bytes(begin, begin + text.size());
}

}  // namespace

template <class Record>
base::Expected<Record, std::string> decodeWireRequest(base::ByteView json) {
  if constexpr (std::is_same_v<Record, WireChunk>) {
    // Only success ends the decoding here. A chunk the flat reader gave up on is parsed again from
    // the start, so valid but unusual JSON, such as a path with escapes, still gets through.
    if (auto chunk = readFlatChunk(base::asText(json))) return std::move(*chunk);
  }
  auto parsed = base::parseJson(base::asText(json));
  if (!parsed) return base::unexpected(std::move(parsed).error().message);
  try {
    // Valid JSON that is an array or a bare value is refused before the reader looks for keys in
    // it.
    if (!parsed->is_object()) throw JsonDecodeError("expected an object");
    return Reader<Record>::read(ObjectReader(*parsed));
  } catch (const JsonDecodeError& error) {
    // Both exception types are turned into the error text, because the JSON library can throw its
    // own kind besides the codec's.
    return base::unexpected(std::string(error.what()));
  } catch (const nlohmann::json::exception& error) {
    return base::unexpected(std::string(error.what()));
  }
}

// The template's body is in this source file, so other sources can link only against the record
// types instantiated here. A new record needs both a Reader and a line in this list.
template base::Expected<WirePrepareRequest, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireChunk, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireChunkRequest, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireCompletionRequest, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireSuspension, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireCancellation, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireChunkReceipt, std::string> decodeWireRequest(base::ByteView);
template base::Expected<WireRemotePlan, std::string> decodeWireRequest(base::ByteView);

void appendJsonString(std::string& out, std::string_view text, bool escapeSlash) {
  out.push_back('"');
  for (const char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/':
        if (escapeSlash) {
          out += "\\/";
        } else {
          out.push_back('/');
        }
        break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        // The cast matters where char is signed: the UTF-8 byte 0xC3 would be -61, count as less
        // than 0x20 and be escaped. As unsigned it is 195 and passes through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

base::Bytes encodeRemotePlan(const WireRemotePlan& plan) {
  Json object = Json::object();
  object["acceptedOffsets"] = writeOffsets(plan.acceptedOffsets);
  return bytesOf(object.dump());
}

// The keys are in alphabetical order by hand, so a new field has to be inserted at its sorted
// place. Ids contain nothing to escape; the digest is free text in the record and goes through
// appendJsonString.
base::Bytes encodeWireReply(const WireChunkReceipt& receipt) {
  std::string out = "{\"acceptedNextOffset\":";
  appendInteger(out, receipt.acceptedNextOffset);
  out += ",\"itemID\":\"" + receipt.itemID.text() + "\",\"sha256\":";
  appendJsonString(out, receipt.sha256, false);
  out += ",\"transferID\":\"" + receipt.transferID.text() + "\"}";
  return bytesOf(out);
}

// Written by hand: a chunk is up to 4 MiB, and building it as a JSON tree
// first would copy its Base64 text twice more. The Base64 is written
// straight into the record's bytes, every one of which is written.
base::Bytes encodeWireReply(const WireChunk& chunk) {
  // Everything behind the Base64 is built first because the buffer is requested at its final size.
  // It starts with the quotation mark that closes the data string.
  std::string rest = "\",\"itemID\":\"" + chunk.itemID.text() + "\",\"offset\":";
  appendInteger(rest, chunk.offset);
  rest += ",\"relativePath\":";
  appendJsonString(rest, chunk.relativePath, false);
  rest += ",\"sha256\":";
  appendJsonString(rest, chunk.sha256, false);
  rest += ",\"transferID\":\"" + chunk.transferID.text() + "\"}";
  constexpr std::string_view kHead = "{\"data\":\"";
  const std::size_t dataLength = base::base64EncodedLength(chunk.data.size());
  // The three parts must add up exactly to this size. With 3 data bytes the head takes 9
  // characters and the Base64 4, so the rest is copied in at position 13 and ends at the buffer's
  // end.
  base::Bytes out = base::LargeBufferPool::shared().takeSized(kHead.size() + dataLength + rest.size());
  auto* cursor = reinterpret_cast<char*>(out.data());
  std::memcpy(cursor, kHead.data(), kHead.size());
  base::base64EncodeTo(chunk.data, cursor + kHead.size());
  std::memcpy(cursor + kHead.size() + dataLength, rest.data(), rest.size());
  return out;
}

base::Bytes encodeEmptyResponse(bool accepted) {
  return bytesOf(accepted ? "{\"accepted\":true}" : "{\"accepted\":false}");
}

base::Bytes encodeWireRequest(const WirePrepareRequest& request) {
  Json object = Json::object();
  object["manifest"] = JsonCodec<WireManifest>::write(request.manifest);
  object["requestedOffsets"] = writeOffsets(request.requestedOffsets);
  return bytesOf(object.dump());
}

// The digest covers this text, so every byte counts: keys are written in sorted order at both
// levels, and items keep the manifest's order, so the same items in another order give another
// digest. A path "a/b" is written as "a\/b", unlike in the replies.
std::string canonicalManifestJson(const WireManifest& manifest) {
  std::string out = "{\"chunkByteCount\":";
  appendInteger(out, manifest.chunkByteCount);
  out += ",\"direction\":";
  appendJsonString(out, manifest.direction, true);
  out += ",\"items\":[";
  for (std::size_t i = 0; i < manifest.items.size(); ++i) {
    const WireItem& item = manifest.items[i];
    if (i != 0) out.push_back(',');
    out += "{\"byteCount\":";
    appendInteger(out, item.byteCount);
    out += ",\"id\":\"" + item.id.text() + "\",\"kind\":";
    appendJsonString(out, item.kind, true);
    out += ",\"relativePath\":";
    appendJsonString(out, item.relativePath, true);
    // An item without a digest leaves the key out altogether; writing null or an empty string
    // instead would change the manifest's digest.
    if (item.sha256) {
      out += ",\"sha256\":";
      appendJsonString(out, *item.sha256, true);
    }
    out.push_back('}');
  }
  out += "],\"transferID\":\"" + manifest.transferID.text() + "\"}";
  return out;
}

std::string manifestSHA256(const WireManifest& manifest) {
  // The temporary string lives until the end of the full expression, so the byte view stays valid
  // while the hash is computed.
  return hexDigest(base::crypto::sha256(base::asBytes(canonicalManifestJson(manifest))));
}

}  // namespace tandrel::files

namespace tandrel::base {

// Used through required<WireManifest>, whose items are read one by one with this codec. The digest
// is the only field that may be absent; the kind is taken as any text.
files::WireItem JsonCodec<files::WireItem>::read(const Json& value) {
  ObjectReader object(value, "item");
  return {object.required<Uuid>("id"), object.required<std::string>("relativePath"),
          object.required<std::string>("kind"), object.required<std::int64_t>("byteCount"),
          object.optional<std::string>("sha256")};
}

// Counterpart of read, under the same key names. The digest goes through setOptional because a
// directory or an undigested file may have none.
Json JsonCodec<files::WireItem>::write(const files::WireItem& value) {
  ObjectWriter writer;
  writer.set("id", value.id).set("relativePath", value.relativePath).set("kind", value.kind);
  writer.set("byteCount", value.byteCount).setOptional("sha256", value.sha256);
  return writer.take();
}

// The values follow the struct's field order, not the sorted order of the canonical form. The
// direction is accepted as any text at this stage.
files::WireManifest JsonCodec<files::WireManifest>::read(const Json& value) {
  ObjectReader object(value, "manifest");
  return {object.required<Uuid>("transferID"), object.required<std::string>("direction"),
          object.required<std::vector<files::WireItem>>("items"), object.required<std::int64_t>("chunkByteCount")};
}

Json JsonCodec<files::WireManifest>::write(const files::WireManifest& value) {
  ObjectWriter writer;
  writer.set("transferID", value.transferID).set("direction", value.direction);
  writer.set("items", value.items).set("chunkByteCount", value.chunkByteCount);
  return writer.take();
}

}  // namespace tandrel::base
