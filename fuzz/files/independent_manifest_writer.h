#pragma once

// The canonical form of a manifest written a second time, apart from the
// file server's writer, so the fuzz targets can compare the two: sorted
// keys, no whitespace, upper-case UUIDs, plain integers, "/" escaped,
// quotation mark, backslash and control characters escaped, every other
// byte as it is.

#include <string>
#include <string_view>

#include "base/uuid.h"
#include "files/transfer_wire_records.h"

namespace tandrel::fuzz {

inline void appendEscaped(std::string& out, std::string_view text, bool escapeSlash) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const unsigned char c : text) {
    const char* named = c == '"' ? "\\\"" : c == '\\' ? "\\\\" : c == '\b' ? "\\b" : c == '\f' ? "\\f"
                      : c == '\n' ? "\\n" : c == '\r' ? "\\r" : c == '\t' ? "\\t" : nullptr;
    if (named) {
      out += named;
    } else if (c == '/' && escapeSlash) {
      out += "\\/";
    } else if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

inline std::string upperUuid(const base::Uuid& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id.bytes[i] >> 4];
    out += kHex[id.bytes[i] & 15];
  }
  return out;
}

inline std::string independentCanonicalJson(const files::WireManifest& manifest) {
  std::string out = "{\"chunkByteCount\":" + std::to_string(manifest.chunkByteCount) + ",\"direction\":";
  appendEscaped(out, manifest.direction, true);
  out += ",\"items\":[";
  for (std::size_t i = 0; i < manifest.items.size(); ++i) {
    const files::WireItem& item = manifest.items[i];
    if (i) out += ',';
    out += "{\"byteCount\":" + std::to_string(item.byteCount) + ",\"id\":\"" + upperUuid(item.id) + "\",\"kind\":";
    appendEscaped(out, item.kind, true);
    out += ",\"relativePath\":";
    appendEscaped(out, item.relativePath, true);
    if (item.sha256) {
      out += ",\"sha256\":";
      appendEscaped(out, *item.sha256, true);
    }
    out += '}';
  }
  return out + "],\"transferID\":\"" + upperUuid(manifest.transferID) + "\"}";
}

}  // namespace tandrel::fuzz
