/*
 * Trims Unicode white space from both ends of UTF-8 text. The front is walked by decoding forward;
 * the back first steps to a possible lead byte and then decodes from there. Either loop stops at a
 * character that is not white space or does not decode.
 */
#include "base/whitespace.h"

#include <cstdint>
#include <optional>

#include "base/utf8.h"

namespace tandrel::base {

namespace {

struct Decoded {
  char32_t character;
  std::size_t length;
};

std::optional<Decoded> decodeAt(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  std::uint8_t lead = byte(at);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (length == 0 || at + length > text.size()) return std::nullopt;
  // Overlong forms, surrogates and leads past F4 are invalid, not white space.
  if (!isValidUtf8(text.substr(at, length))) return std::nullopt;
  // The shifted mask keeps just the payload bits of the lead: for E3 80 80 the length is 3, E3 &
  // 0F is 3, and two more groups of six bits make U+3000.
  char32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(at + i) & 0x3F);
  }
  return Decoded{value, length};
}

// Start of the character that ends just before `end`, if that is a whole one.
std::optional<std::size_t> previousStart(std::string_view text, std::size_t end) {
  std::size_t start = end;
  // A valid sequence has at most four bytes, so the search gives up after four continuation bytes.
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<std::uint8_t>(text[start]) & 0xC0) != 0x80) return start;
  }
  return std::nullopt;
}

}  // namespace

bool isWhitespaceOrNewline(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trimmedWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto decoded = decodeAt(text, begin);
    if (!decoded || !isWhitespaceOrNewline(decoded->character)) break;
    begin += decoded->length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto start = previousStart(text, end);
    if (!start || *start < begin) break;
    auto decoded = decodeAt(text, *start);
    // The character must reach exactly to `end`. In 61 20 80 the space is found at 1 but ends at
    // 2, not 3, so the stray 80 and the space before it both stay.
    if (!decoded || *start + decoded->length != end || !isWhitespaceOrNewline(decoded->character)) break;
    end = *start;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace tandrel::base
