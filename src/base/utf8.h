#pragma once

#include <string>
#include <string_view>

namespace tandrel::base {

bool isValidUtf8(std::string_view text);

// Text from the operating system may be any bytes: replaces each invalid
// sequence with U+FFFD so the JSON writer never sees invalid UTF-8.
std::string toValidUtf8(std::string_view text);

}  // namespace tandrel::base
