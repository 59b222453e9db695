#pragma once

#include <memory>

#include "network/connection_listener.h"

namespace asio {
class io_context;
}

namespace tandrel::platform {

// Listening TCP sockets on `context` (which must outlive them): address
// reuse on (never port sharing), bound to exactly the given address and
// port. Each accepted socket gets no-delay and keep-alive after 20 s idle,
// probing every 5 s, 3 probes, and becomes a TcpConnection.
std::shared_ptr<network::ConnectionListenerFactory> makeTcpListenerFactory(asio::io_context& context);

}  // namespace tandrel::platform
