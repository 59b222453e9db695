#include "base/base64.h"

#include <array>
#include <cstring>

#include "base/large_buffer_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)
// Encodes 24 bytes into 32 characters per step with AVX2: each 128-bit lane
// takes 12 bytes, spreads every 3 of them over 4 bytes, cuts out the 6-bit
// values with two multiplies and maps them to the alphabet through one
// table of offsets. Returns how many bytes it took (a multiple of 24); the
// rest is left to the plain loop. Each step reads 28 bytes to encode 24,
// so it stops where fewer than 28 are left.
__attribute__((target("avx2"))) std::size_t encodeBlocksAvx2(const std::uint8_t* in, std::size_t size, char* out) {
  const __m256i spread = _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1,  //
                                         10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                                           'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                           '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  std::size_t i = 0;
  for (; i + 28 <= size; i += 24) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    const __m256i first = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)),
                                             _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)),
                                              _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first, second);
    // 0-25 -> 13, 26-51 -> 0, 52-61 -> 1-10, 62 -> 11, 63 -> 12.
    __m256i row = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    row = _mm256_or_si256(row, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i text = _mm256_add_epi8(_mm256_shuffle_epi8(offsets, row), values);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 3 * 4), text);
  }
  return i;
}

// Decodes 32 characters into 24 bytes per step with AVX2: the high and low
// nibble of each character pick two bit sets from small tables that share
// a bit only for a character outside the alphabet, the high nibble (and
// '/') picks the offset that turns the character into its 6-bit value, and
// two multiply-adds pack four values into three bytes. Returns how many
// characters it took (a multiple of 32), or kRefusedText. Each step writes
// 32 bytes to keep 24, so it stops where fewer than 32 are left in `out`.
constexpr std::size_t kRefusedText = static_cast<std::size_t>(-1);
__attribute__((target("avx2"))) std::size_t decodeBlocksAvx2(const char* in, std::size_t size, std::uint8_t* out,
                                                             std::size_t outSize) {
  const __m256i lowBits = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A,  //
                                           0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                           0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highBits = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10,  //
                                            0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                            0x10, 0x10, 0x10, 0x10);
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= size && i / 4 * 3 + 32 <= outSize; i += 32) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), slash);
    const __m256i low = _mm256_and_si256(text, slash);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowBits, low), _mm256_shuffle_epi8(highBits, high))) {
      return kRefusedText;
    }
    const __m256i isSlash = _mm256_cmpeq_epi8(text, slash);
    const __m256i values = _mm256_add_epi8(text, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(isSlash, high)));
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_shuffle_epi8(_mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000)), pack);
    const __m256i bytes = _mm256_permutevar8x32_epi32(groups, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 0, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i / 4 * 3), bytes);
  }
  return i;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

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
#if defined(__x86_64__)
  if (hasAvx2()) {
    i = encodeBlocksAvx2(bytes.data(), bytes.size(), out);
    cursor += i / 3 * 4;
  }
#endif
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
  Bytes out = LargeBufferPool::shared().takeSized(text.size() / 4 * 3);
  if (!base64DecodeInto(text, out)) return std::nullopt;
  return out;
}

bool base64DecodeInto(std::string_view text, Bytes& out) {
  if (text.size() % 4 != 0) return false;
  out.resize(text.size() / 4 * 3);
  if (text.empty()) return true;
  const std::size_t whole = text.size() - 4;  // every group but the last has no padding
  std::uint8_t* cursor = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
#if defined(__x86_64__)
  if (hasAvx2()) {
    i = decodeBlocksAvx2(text.data(), whole, out.data(), out.size());
    if (i == kRefusedText) return false;
    cursor += i / 4 * 3;
  }
#endif
  // Eight groups at a time, checked once for an invalid character.
  for (; i + 32 <= whole; i += 32) {
    std::uint32_t seen = 0;
    for (std::size_t group = 0; group < 8; ++group) {
      const std::uint32_t value = decodeGroup(in + i + 4 * group);
      seen |= value;
      storeGroup(value, cursor);
      cursor += 3;
    }
    if ((seen & kInvalidBit) != 0) return false;
  }
  for (; i < whole; i += 4) {
    const std::uint32_t value = decodeGroup(in + i);
    if ((value & kInvalidBit) != 0) return false;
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
    if (d < 0) return false;
    v = v << 6 | static_cast<std::uint32_t>(d);
  }
  *cursor++ = static_cast<std::uint8_t>(v >> 16);
  if (padding < 2) *cursor++ = static_cast<std::uint8_t>(v >> 8);
  if (padding < 1) *cursor++ = static_cast<std::uint8_t>(v);
  out.resize(static_cast<std::size_t>(cursor - out.data()));
  return true;
}

}  // namespace tandrel::base
