/*
 * Measures UTF-8 text in UTF-16 units and cuts it to a unit limit. utf16Chunks() packs whole
 * characters into the current chunk until the next one won't fit, and goes scalar by scalar only
 * for a character over the limit by itself. Sequence lengths come from lead bytes alone.
 */
#include "runtime/companion_input_text_chunks.h"

#include <algorithm>

namespace tandrel::runtime {
namespace {

std::size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::size_t utf16Length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t length = sequenceLength(static_cast<unsigned char>(utf8[i]));
    // Four-byte sequences are scalars above U+FFFF, which take a surrogate pair; one after an
    // ASCII letter makes 5 bytes but 3 units.
    units += length == 4 ? 2 : 1;
    i += length;
  }
  return units;
}

std::vector<std::string> utf16Chunks(std::string_view utf8, std::size_t limit, const CompanionUnicodeText& text) {
  limit = std::max<std::size_t>(limit, 2);
  std::vector<std::string> chunks;
  std::string current;
  std::size_t currentUnits = 0;
  const auto close = [&] {
    if (current.empty()) return;
    chunks.push_back(std::move(current));
    // A moved-from string has unspecified contents, so it is emptied before reuse.
    current.clear();
    currentUnits = 0;
  };
  for (const std::string& character : text.characters(utf8)) {
    const std::size_t units = utf16Length(character);
    if (units <= limit) {
      if (currentUnits + units > limit) close();
      current += character;
      currentUnits += units;
      continue;
    }
    // Closing here and after the loop keeps the pieces of an oversized character apart from its
    // neighbours.
    close();
    for (std::size_t i = 0; i < character.size();) {
      const std::size_t length = std::min(sequenceLength(static_cast<unsigned char>(character[i])), character.size() - i);
      const std::size_t scalarUnits = length == 4 ? 2 : 1;
      if (currentUnits + scalarUnits > limit) close();
      current.append(character, i, length);
      currentUnits += scalarUnits;
      i += length;
    }
    close();
  }
  close();
  return chunks;
}

}  // namespace tandrel::runtime
