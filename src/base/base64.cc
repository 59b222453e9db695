#include "base/base64.h"

#include <array>
#include <cstring>

namespace tandrel::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}
constexpr auto kDecode = makeDecodeTable();

// Two output characters for each 12 bits of input.
constexpr std::array<char, 8192> makePairTable() {
  std::array<char, 8192> table{};
  for (int i = 0; i < 4096; ++i) {
    table[static_cast<std::size_t>(2 * i)] = kAlphabet[i >> 6];
    table[static_cast<std::size_t>(2 * i + 1)] = kAlphabet[i & 63];
  }
  return table;
}
constexpr auto kPairs = makePairTable();

}  // namespace

// Both directions write into a buffer sized once: appending a character at
// a time made multi-megabyte file chunks cost several times more.
std::string base64Encode(ByteView bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '\0');
  char* cursor = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    std::memcpy(cursor, &kPairs[(v >> 12) * 2], 2);
    std::memcpy(cursor + 2, &kPairs[(v & 0xFFF) * 2], 2);
    cursor += 4;
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    cursor[0] = kAlphabet[v >> 18 & 63];
    cursor[1] = kAlphabet[v >> 12 & 63];
    cursor[2] = '=';
    cursor[3] = '=';
  } else if (rest == 2) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8;
    cursor[0] = kAlphabet[v >> 18 & 63];
    cursor[1] = kAlphabet[v >> 12 & 63];
    cursor[2] = kAlphabet[v >> 6 & 63];
    cursor[3] = '=';
  }
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  const std::size_t whole = text.size() - 4;  // every group but the last has no padding
  Bytes out(text.size() / 4 * 3);
  std::uint8_t* cursor = out.data();
  for (std::size_t i = 0; i < whole; i += 4) {
    const auto a = kDecode[static_cast<unsigned char>(text[i])];
    const auto b = kDecode[static_cast<unsigned char>(text[i + 1])];
    const auto c = kDecode[static_cast<unsigned char>(text[i + 2])];
    const auto d = kDecode[static_cast<unsigned char>(text[i + 3])];
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = static_cast<std::uint32_t>(a) << 18 | static_cast<std::uint32_t>(b) << 12 |
                            static_cast<std::uint32_t>(c) << 6 | static_cast<std::uint32_t>(d);
    cursor[0] = static_cast<std::uint8_t>(v >> 16);
    cursor[1] = static_cast<std::uint8_t>(v >> 8);
    cursor[2] = static_cast<std::uint8_t>(v);
    cursor += 3;
  }
  int padding = 0;
  if (text[whole + 3] == '=') ++padding;
  if (padding == 1 && text[whole + 2] == '=') ++padding;
  std::uint32_t v = 0;
  for (int j = 0; j < 4; ++j) {
    if (j >= 4 - padding) {
      v <<= 6;
      continue;
    }
    auto d = kDecode[static_cast<unsigned char>(text[whole + static_cast<std::size_t>(j)])];
    if (d < 0) return std::nullopt;
    v = v << 6 | static_cast<std::uint32_t>(d);
  }
  *cursor++ = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) *cursor++ = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) *cursor++ = static_cast<std::uint8_t>(v);
  out.resize(static_cast<std::size_t>(cursor - out.data()));
  return out;
}

}  // namespace tandrel::base
