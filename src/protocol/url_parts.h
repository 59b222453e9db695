#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tandrel::protocol {

// What an absolute RFC 3986 URL is made of, as far as the checks of URLs
// from outside need it.
struct UrlParts {
  std::string scheme;         // in lower case; empty when there is none
  bool hasUserInfo = false;   // a user, a password or both
  std::optional<std::string> host;  // as written; none without an authority host
  // Any "#", even a bare one: parsers keep no text for an empty fragment.
  bool hasFragment = false;
};

// None when `text` is not valid UTF-8 or does not parse as a URI reference.
std::optional<UrlParts> parseUrlParts(std::string_view text);

}  // namespace tandrel::protocol
