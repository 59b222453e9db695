#pragma once

// Helpers shared by the fuzz targets that read a script of lines. A failed
// check aborts, which libFuzzer reports as a crash.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "base/bytes.h"

namespace tandrel::fuzz {

inline void check(bool condition) {
  if (!condition) std::abort();
}

// The leading decimal number of `text`; 0 when there is none.
template <class T = std::uint64_t>
T number(std::string_view text) {
  T value{};
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Hex digit pairs; anything else is skipped.
inline base::Bytes hexBytes(std::string_view text) {
  base::Bytes out;
  int high = -1;
  for (char c : text) {
    int nibble = (c >= '0' && c <= '9')   ? c - '0'
                 : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                 : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                          : -1;
    if (nibble < 0) continue;
    if (high < 0) {
      high = nibble;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | nibble));
      high = -1;
    }
  }
  return out;
}

// At most `count` fields split at spaces; the last one keeps the rest.
inline std::vector<std::string_view> fields(std::string_view text, std::size_t count) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < count) {
    const auto space = text.find(' ');
    if (space == std::string_view::npos) break;
    out.push_back(text.substr(0, space));
    text.remove_prefix(space + 1);
  }
  out.push_back(text);
  return out;
}

// Hands each of the first `maximumLines` lines of the input to `line`.
template <class Line>
void forEachLine(const std::uint8_t* data, std::size_t size, std::size_t maximumLines, Line&& line) {
  std::string_view script(reinterpret_cast<const char*>(data), size);
  for (std::size_t lines = 0; !script.empty() && lines < maximumLines; ++lines) {
    const auto end = script.find('\n');
    line(script.substr(0, end));
    if (end == std::string_view::npos) break;
    script.remove_prefix(end + 1);
  }
}

}  // namespace tandrel::fuzz
