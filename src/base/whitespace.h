#pragma once

#include <string>
#include <string_view>

namespace tandrel::base {

// True for the Unicode white space and line-break characters that names and
// host texts are trimmed of: category Zs, tab, U+000A-U+000D, U+0085,
// U+2028 and U+2029.
bool isWhitespaceOrNewline(char32_t character);

// `text` without leading and trailing white space and line breaks. Invalid
// UTF-8 at either end is kept as it is.
std::string trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace tandrel::base
