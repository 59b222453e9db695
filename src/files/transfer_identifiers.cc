/*
 * Derives item ids from paths and handles hex text byte by byte, independent of the locale.
 */
#include "files/transfer_identifiers.h"

#include <algorithm>

#include "base/crypto.h"

namespace tandrel::files {

base::Uuid stableItemID(std::string_view relativePath) {
  const auto digest = base::crypto::sha256(base::asBytes(relativePath));
  base::Uuid id;
  // SHA-256 gives 32 bytes and only the leading ones fit the id.
  std::copy_n(digest.begin(), id.bytes.size(), id.bytes.begin());
  // Keeps the low four bits: 0xA7 becomes 0x57.
  id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x50);
  // Sets the top two bits to binary 10, the UUID variant: 0xFF becomes 0xBF.
  id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  return id;
}

std::string hexDigest(base::ByteView digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

// Empty text gives false, so length needs its own check.
bool containsNonHexDigit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    return !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  });
}

std::string asciiLowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of non-ASCII UTF-8 characters pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace tandrel::files
