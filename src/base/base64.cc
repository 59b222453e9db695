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

// The decoded value of a character already shifted to its place in a group
// of four; an invalid character sets bit 24, which no valid group reaches.
constexpr std::uint32_t kInvalidBit = 1u << 24;
template <int Shift>
constexpr std::array<std::uint32_t, 256> makeShiftedDecodeTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::size_t c = 0; c < 256; ++c) {
    table[c] = kDecode[c] < 0 ? kInvalidBit : static_cast<std::uint32_t>(kDecode[c]) << Shift;
  }
  return table;
}
constexpr auto kDecode0 = makeShiftedDecodeTable<18>();
constexpr auto kDecode1 = makeShiftedDecodeTable<12>();
constexpr auto kDecode2 = makeShiftedDecodeTable<6>();
constexpr auto kDecode3 = makeShiftedDecodeTable<0>();

std::uint32_t decodeGroup(const unsigned char* group) {
  return kDecode0[group[0]] | kDecode1[group[1]] | kDecode2[group[2]] | kDecode3[group[3]];
}

void storeGroup(std::uint32_t value, std::uint8_t* out) {
  out[0] = static_cast<std::uint8_t>(value >> 16);
  out[1] = static_cast<std::uint8_t>(value >> 8);
  out[2] = static_cast<std::uint8_t>(value);
}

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
  std::string out(base64EncodedLength(bytes.size()), '\0');
  base64EncodeTo(bytes, out.data());
  return out;
}

void base64EncodeTo(ByteView bytes, char* out) {
  char* cursor = out;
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
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  const std::size_t whole = text.size() - 4;  // every group but the last has no padding
  Bytes out(text.size() / 4 * 3);
  std::uint8_t* cursor = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  // Eight groups at a time, checked once for an invalid character.
  for (; i + 32 <= whole; i += 32) {
    std::uint32_t seen = 0;
    for (std::size_t group = 0; group < 8; ++group) {
      const std::uint32_t value = decodeGroup(in + i + 4 * group);
      seen |= value;
      storeGroup(value, cursor);
      cursor += 3;
    }
    if ((seen & kInvalidBit) != 0) return std::nullopt;
  }
  for (; i < whole; i += 4) {
    const std::uint32_t value = decodeGroup(in + i);
    if ((value & kInvalidBit) != 0) return std::nullopt;
    storeGroup(value, cursor);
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
