#include "base/ip_address.h"

#include <arpa/inet.h>

#include <string>

namespace tandrel::base {

std::optional<IPv6Bytes> parseIPv6(std::string_view text) {
  // inet_pton reads up to a NUL; an embedded one must not cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string terminated(text);
  IPv6Bytes bytes{};
  if (inet_pton(AF_INET6, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

std::optional<IPv4Bytes> parseIPv4(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string terminated(text);
  IPv4Bytes bytes{};
  if (inet_pton(AF_INET, terminated.c_str(), bytes.data()) != 1) return std::nullopt;
  return bytes;
}

}  // namespace tandrel::base
