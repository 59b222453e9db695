#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/companion_unicode_text.h"

namespace tandrel::runtime {

// The number of UTF-16 code units of valid UTF-8 text.
std::size_t utf16Length(std::string_view utf8);

// Splits valid UTF-8 text into chunks of at most `limit` UTF-16 units
// (a limit below 2 counts as 2), keeping characters (grapheme clusters)
// whole; a character longer than the limit is split between its scalars,
// so a surrogate pair is never split.
std::vector<std::string> utf16Chunks(std::string_view utf8, std::size_t limit, const CompanionUnicodeText& text);

}  // namespace tandrel::runtime
