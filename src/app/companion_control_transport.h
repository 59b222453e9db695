#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/companion_control_request.h"
#include "base/expected.h"

namespace tandrel::app {

// One client exchange: sends the request and waits at most `timeout` for
// the sending and `timeout` for the reply bytes. Blocks its caller.
using ControlRequestSending = std::function<base::Expected<std::string, CompanionControlSendFailure>(
    CompanionControlRequest request, std::chrono::milliseconds timeout)>;

// One served control port. Closing it stops serving at once; a request
// already handed to the dispatcher is still answered.
class CompanionControlPort {
 public:
  virtual ~CompanionControlPort() = default;
  virtual void invalidate() = 0;
};

// The platform's side of the control channel that the running copy opens;
// the command line's client finds the same port by the same name.
class CompanionControlTransport {
 public:
  // Called on the main executor with a request's identifier; returns the
  // reply bytes (empty for none).
  using Dispatch = std::function<std::string(std::int32_t identifier)>;

  virtual ~CompanionControlTransport() = default;

  // Serves the port; none when it cannot be created or another live copy
  // serves it.
  virtual std::unique_ptr<CompanionControlPort> open(Dispatch dispatch) = 0;
};

}  // namespace tandrel::app
