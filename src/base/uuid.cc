/*
 * Makes, reads and prints 16-byte identifiers. Parsing and printing take the bytes in the same
 * order, so printed text parses back to an equal value.
 */
#include "base/uuid.h"

#include <openssl/rand.h>

#include <cstdlib>

namespace tandrel::base {

Uuid Uuid::random() {
  Uuid id;
  if (RAND_bytes(id.bytes.data(), static_cast<int>(id.bytes.size())) != 1) {
    std::abort();  // no entropy: nothing safe to continue with
  }
  // Byte 6 gets 4 as its high nibble (the version) and byte 8 gets 10 as its top two bits (the
  // variant): 0xFF becomes 0x4F and 0xBF.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
  return id;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid id;
  std::size_t out = 0;
  for (std::size_t i = 0; i < 36;) {
    // Each group has an even number of digits, so a pair never straddles a dash and text[i + 1]
    // stays within the 36 characters.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int high = nibble(text[i]);
    int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    id.bytes[out++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

std::string Uuid::text() const {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0xf]);
  }
  return out;
}

}  // namespace tandrel::base
