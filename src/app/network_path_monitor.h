#pragma once

#include <functional>

namespace tandrel::app {

// Tells about changes of the machine's network interfaces and addresses.
// `onChange` runs on a queue of the monitor's, once for every batch of
// changes, whatever they are; it must only post work elsewhere.
class NetworkPathMonitor {
 public:
  virtual ~NetworkPathMonitor() = default;
  virtual void start(std::function<void()> onChange) = 0;
  // No report runs after cancel() returns. Idempotent.
  virtual void cancel() = 0;
};

}  // namespace tandrel::app
