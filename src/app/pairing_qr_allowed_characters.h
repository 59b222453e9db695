#pragma once

#include <bitset>
#include <string>
#include <string_view>

namespace tandrel::app {

// A set of ASCII characters.
class AsciiCharacterSet {
 public:
  constexpr AsciiCharacterSet() = default;
  explicit AsciiCharacterSet(std::string_view members);
  bool contains(char c) const {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 128 && members_.test(byte);
  }

 private:
  std::bitset<128> members_;
};

// The characters the pairing link leaves unescaped in its query values: the
// RFC 3986 unreserved characters plus ":". Built once; any thread.
const AsciiCharacterSet& pairingQRAllowedCharacters();

// `text` with every UTF-8 byte outside `allowed` written as "%XX" (upper-case
// hexadecimal).
std::string percentEncoded(std::string_view text, const AsciiCharacterSet& allowed);

}  // namespace tandrel::app
