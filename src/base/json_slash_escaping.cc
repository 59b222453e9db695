/*
 * Copies the text byte by byte, adding a backslash before each slash: a/b becomes a\/b.
 */
#include "base/json_slash_escaping.h"

namespace tandrel::base {

std::string escapeSlashes(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tandrel::base
