/*
 * Checks and repairs UTF-8 by walking the text one sequence at a time. Both public functions step
 * by the length a shared helper returns, where 0 means invalid: one gives up there, the other
 * substitutes and goes on.
 */
#include "base/utf8.h"

#include <cstdint>

namespace tandrel::base {
namespace {

// Length of the valid sequence starting at `i`, or 0.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = byte(i);
  if (c < 0x80) return 1;
  std::size_t length;
  std::uint32_t min;
  std::uint32_t code;
  if ((c & 0xe0) == 0xc0) {
    length = 2, min = 0x80, code = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    length = 3, min = 0x800, code = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    length = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3f);
  }
  // Rejects overlong forms, surrogates and values past U+10FFFF: C0 80 decodes to 0, below the
  // two-byte minimum of 0x80.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto length = validSequenceLength(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string toValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto length = validSequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      // Skips one byte only, so a valid character right after a broken one is kept; a cut-off E2
      // 82 gives two replacement characters.
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

}  // namespace tandrel::base
