#pragma once

#include <memory>

#include <asio/ip/tcp.hpp>

#include "network/connection.h"

namespace tandrel::platform {

// Wraps a connected TCP socket as a network::Connection. Socket I/O runs on
// a private strand of the socket's io_context; results are posted to the
// executor given to start(). Sets TCP_NODELAY and acknowledges every read
// at once (TCP_QUICKACK): units are small and latency-bound.
std::shared_ptr<network::Connection> makeTcpConnection(asio::ip::tcp::socket socket);

// The endpoint as the connection layer reports it: the numeric address text
// (with "%zone" for a scoped IPv6 address) and the port.
network::NetworkEndpoint toNetworkEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace tandrel::platform
