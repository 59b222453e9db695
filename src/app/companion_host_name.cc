/*
 * Finds a display name for the machine, first from the pretty name in /etc/machine-info and, when
 * that gives nothing, from gethostname.
 */
#include "app/companion_host_name.h"

#include <unistd.h>

#include <array>
#include <fstream>

#include "base/utf8.h"
#include "base/whitespace.h"

namespace tandrel::app {

namespace {

// The value of PRETTY_HOSTNAME in an environment-style file, unquoted.
std::optional<std::string> prettyHostName(const char* path) {
  std::ifstream file(path);
  for (std::string line; std::getline(file, line);) {
    constexpr std::string_view kKey = "PRETTY_HOSTNAME=";
    if (!line.starts_with(kKey)) continue;
    std::string value = line.substr(kKey.size());
    // Only a matching pair is stripped; the size check keeps a lone quote from pairing with
    // itself.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    std::string unescaped;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // The backslash goes and the character after it stays, so a\"b becomes a"b; a trailing
      // backslash is kept.
      if (value[i] == '\\' && i + 1 < value.size()) ++i;
      unescaped.push_back(value[i]);
    }
    unescaped = base::trimmedWhitespaceAndNewlines(base::toValidUtf8(unescaped));
    // A blank value does not end the search: a later line with the key can still win.
    if (!unescaped.empty()) return unescaped;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> companionHostName() {
  if (auto pretty = prettyHostName("/etc/machine-info")) return pretty;
  std::array<char, 256> buffer{};
  // The byte held back keeps the zero-filled buffer terminated even when the name is cut short.
  if (gethostname(buffer.data(), buffer.size() - 1) != 0 || buffer[0] == '\0') return std::nullopt;
  return base::toValidUtf8(buffer.data());
}

}  // namespace tandrel::app
