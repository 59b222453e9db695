/*
 * Uses uriparser to split a URL into the few parts that URL checks need, copying them out before
 * the parser's data is released.
 */
#include "protocol/url_parts.h"

#include <uriparser/Uri.h>

#include <algorithm>

#include "base/utf8.h"

namespace tandrel::protocol {
namespace {

std::string_view rangeText(const UriTextRangeA& range) {
  // A null range means the component is absent; it becomes an empty view.
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<std::size_t>(range.afterLast - range.first)};
}

std::string lowerAscii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](char c) {
    // Changes A to Z alone, whatever the locale: "HTTPS" gives "https".
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return out;
}

}  // namespace

std::optional<UrlParts> parseUrlParts(std::string_view text) {
  if (!base::isValidUtf8(text)) return std::nullopt;
  UriUriA uri;
  const char* errorPosition = nullptr;
  if (uriParseSingleUriExA(&uri, text.data(), text.data() + text.size(), &errorPosition) != URI_SUCCESS) {
    return std::nullopt;
  }
  UrlParts parts;
  parts.scheme = lowerAscii(rangeText(uri.scheme));
  // uriparser gives "user:password" as one range.
  parts.hasUserInfo = uri.userInfo.first != nullptr;
  if (uri.hostText.first != nullptr) parts.host = std::string(rangeText(uri.hostText));
  // Has to follow the last use of uri; parts holds its own copies.
  uriFreeUriMembersA(&uri);
  // After a successful parse a "#" can only start the fragment, as elsewhere it must be written
  // %23.
  parts.hasFragment = text.find('#') != std::string_view::npos;
  return parts;
}

}  // namespace tandrel::protocol
