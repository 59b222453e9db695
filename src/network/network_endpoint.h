#pragma once

#include <cstdint>
#include <string>

namespace tandrel::network {

// A connection's remote (or local) endpoint as the connection layer reports
// it. Only a host-and-port endpoint names an address; the others exist so
// that admission can refuse them explicitly.
struct NetworkEndpoint {
  enum class Kind : std::uint8_t { hostPort, service, unixPath, url };

  static NetworkEndpoint hostPort(std::string host, std::uint16_t port) {
    return {Kind::hostPort, std::move(host), port};
  }
  static NetworkEndpoint service(std::string name) { return {Kind::service, std::move(name), 0}; }
  static NetworkEndpoint unixPath(std::string path) { return {Kind::unixPath, std::move(path), 0}; }
  static NetworkEndpoint url(std::string text) { return {Kind::url, std::move(text), 0}; }

  bool isHostPort() const { return kind == Kind::hostPort; }

  Kind kind = Kind::hostPort;
  // hostPort: the host's text as reported (a numeric address, possibly with a
  // "%zone", or a name); otherwise the service name, path or URL.
  std::string host;
  std::uint16_t port = 0;

  bool operator==(const NetworkEndpoint&) const = default;
};

}  // namespace tandrel::network
