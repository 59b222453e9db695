/*
 * Percent-encodes text byte by byte for the pairing code, keeping only characters from a given
 * ASCII set.
 */
#include "app/pairing_qr_allowed_characters.h"

namespace tandrel::app {

AsciiCharacterSet::AsciiCharacterSet(std::string_view members) {
  for (char c : members) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 128 up are never members.
    if (byte < 128) members_.set(byte);
  }
}

const AsciiCharacterSet& pairingQRAllowedCharacters() {
  static const AsciiCharacterSet allowed("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:");
  return allowed;
}

std::string percentEncoded(std::string_view text, const AsciiCharacterSet& allowed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (allowed.contains(c)) {
      out.push_back(c);
      continue;
    }
    // Unsigned, so the shift yields an index from 0 to 15 even where char is signed. A space, byte
    // 0x20, becomes "%20", and "/" becomes "%2F".
    const auto byte = static_cast<unsigned char>(c);
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

}  // namespace tandrel::app
