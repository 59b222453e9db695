#include "files/transfer_wire_records.h"

#include <cstdio>

#include "base/base64.h"
#include "base/crypto.h"
#include "files/transfer_identifiers.h"

namespace tandrel::files {
namespace {

using base::Json;
using base::JsonCodec;
using base::JsonDecodeError;
using base::ObjectReader;

WireOffsets readOffsets(const Json& value) {
  if (!value.is_array()) throw JsonDecodeError("expected an array");
  if (value.size() % 2 != 0) throw JsonDecodeError("expected pairs of an id and an offset");
  WireOffsets offsets;
  for (std::size_t i = 0; i < value.size(); i += 2) {
    try {
      // A later pair for the same id wins.
      offsets[JsonCodec<base::Uuid>::read(value[i])] = JsonCodec<std::int64_t>::read(value[i + 1]);
    } catch (const JsonDecodeError& error) {
      throw JsonDecodeError("[" + std::to_string(i) + "]." + error.what());
    }
  }
  return offsets;
}

Json writeOffsets(const WireOffsets& offsets) {
  Json out = Json::array();
  for (const auto& [id, offset] : offsets) {
    out.push_back(id.text());
    out.push_back(offset);
  }
  return out;
}

template <class Record>
struct Reader;

template <>
struct Reader<WirePrepareRequest> {
  static WirePrepareRequest read(const ObjectReader& object) {
    WirePrepareRequest request;
    request.manifest = object.required<WireManifest>("manifest");
    const Json* offsets = object.find("requestedOffsets");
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
    return {readOffsets(*offsets)};
  }
};

void appendInteger(std::string& out, std::int64_t value) { out += std::to_string(value); }

base::Bytes bytesOf(const std::string& text) { return base::Bytes(text.begin(), text.end()); }

}  // namespace

template <class Record>
base::Expected<Record, std::string> decodeWireRequest(base::ByteView json) {
  auto parsed = base::parseJson(base::asText(json));
  if (!parsed) return base::unexpected(std::move(parsed).error().message);
  try {
    if (!parsed->is_object()) throw JsonDecodeError("expected an object");
    return Reader<Record>::read(ObjectReader(*parsed));
  } catch (const JsonDecodeError& error) {
    return base::unexpected(std::string(error.what()));
  } catch (const nlohmann::json::exception& error) {
    return base::unexpected(std::string(error.what()));
  }
}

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

base::Bytes encodeWireReply(const WireChunkReceipt& receipt) {
  std::string out = "{\"acceptedNextOffset\":";
  appendInteger(out, receipt.acceptedNextOffset);
  out += ",\"itemID\":\"" + receipt.itemID.text() + "\",\"sha256\":";
  appendJsonString(out, receipt.sha256, false);
  out += ",\"transferID\":\"" + receipt.transferID.text() + "\"}";
  return bytesOf(out);
}

// Written by hand: a chunk is up to 4 MiB, and building it as a JSON tree
// first would copy its Base64 text twice more.
base::Bytes encodeWireReply(const WireChunk& chunk) {
  const std::string data = base::base64Encode(chunk.data);
  std::string out;
  out.reserve(data.size() + chunk.relativePath.size() + 256);
  out += "{\"data\":\"";
  out += data;
  out += "\",\"itemID\":\"" + chunk.itemID.text() + "\",\"offset\":";
  appendInteger(out, chunk.offset);
  out += ",\"relativePath\":";
  appendJsonString(out, chunk.relativePath, false);
  out += ",\"sha256\":";
  appendJsonString(out, chunk.sha256, false);
  out += ",\"transferID\":\"" + chunk.transferID.text() + "\"}";
  return bytesOf(out);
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
  return hexDigest(base::crypto::sha256(base::asBytes(canonicalManifestJson(manifest))));
}

}  // namespace tandrel::files

namespace tandrel::base {

files::WireItem JsonCodec<files::WireItem>::read(const Json& value) {
  ObjectReader object(value, "item");
  return {object.required<Uuid>("id"), object.required<std::string>("relativePath"),
          object.required<std::string>("kind"), object.required<std::int64_t>("byteCount"),
          object.optional<std::string>("sha256")};
}

Json JsonCodec<files::WireItem>::write(const files::WireItem& value) {
  ObjectWriter writer;
  writer.set("id", value.id).set("relativePath", value.relativePath).set("kind", value.kind);
  writer.set("byteCount", value.byteCount).setOptional("sha256", value.sha256);
  return writer.take();
}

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
