/*
 * Converts between bytes and hexadecimal text, two digits per byte with the high nibble first.
 */
#include "base/bytes.h"

namespace tandrel::base {

std::string toHex(ByteView bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xf]);
  }
  return out;
}

bool fromHex(std::string_view hex, Bytes& out) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  // Building into a local leaves `out` as it was when a later digit is refused; an empty `hex`
  // succeeds and empties `out`.
  Bytes result;
  result.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return false;
    // "2f" gives 2 << 4 | 15 = 47.
    result.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  out = std::move(result);
  return true;
}

}  // namespace tandrel::base
