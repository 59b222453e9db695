#pragma once

#include <string_view>

namespace tandrel::platform {

// The Finder-like order of names: ICU collation of the user's locale with
// numeric ordering at secondary strength, so letter case is ignored, accents
// count and "iPad 2" sorts before "iPad 10". Any thread.
bool localizedStandardLess(std::string_view a, std::string_view b);

}  // namespace tandrel::platform
