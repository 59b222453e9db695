#pragma once

#include <string>
#include <string_view>

namespace tandrel::platform {

// Unicode normalization form C of UTF-8 text, so that two canonically
// equivalent texts (é as one code point or as e and a combining accent)
// become the same bytes. Text ICU cannot read comes back unchanged. Any
// thread.
std::string canonicalComposition(std::string_view text);

}  // namespace tandrel::platform
