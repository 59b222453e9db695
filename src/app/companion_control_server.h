#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/companion_control_request.h"
#include "app/companion_control_transport.h"

namespace tandrel::app {

// The running copy's side of the local control channel. One process-wide
// instance at most, set by start and cleared by invalidate. Everything here
// runs on the main executor: the transport calls dispatch there.
class CompanionControlServer {
 public:
  // Builds the reply bytes of one request.
  using Handler = std::function<std::string(CompanionControlRequest)>;

  // The shared instance when one exists (the new handler is not installed);
  // otherwise a new server on a freshly opened port, or none when the port
  // cannot be opened.
  static std::shared_ptr<CompanionControlServer> start(CompanionControlTransport& transport, Handler handler);

  // The reply for a request identifier: the shared server's handler for a
  // known request, empty bytes for any other identifier or without a server.
  static std::string dispatch(std::int32_t identifier);

  static std::shared_ptr<CompanionControlServer> shared();

  CompanionControlServer(std::unique_ptr<CompanionControlPort> port, Handler handler);
  CompanionControlServer(const CompanionControlServer&) = delete;
  CompanionControlServer& operator=(const CompanionControlServer&) = delete;
  ~CompanionControlServer();

  // Stops serving the port and clears the shared instance if it is this
  // server.
  void invalidate();

 private:
  std::unique_ptr<CompanionControlPort> port_;  // none once invalidated
  Handler handler_;
};

}  // namespace tandrel::app
