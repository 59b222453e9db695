#pragma once

#include <memory>

#include "base/uuid.h"
#include "network/connection.h"

namespace tandrel::network {

// What the listener needs of the server runtime: the runtime takes over
// each admitted connection once its hello is on the way, hears when the
// listener forgets one, and is stopped when the listener stops or fails.
// Called on the listener's main executor.
class CompanionConnectionRuntime {
 public:
  virtual ~CompanionConnectionRuntime() = default;

  // The runtime receives on the connection from now on; the listener never
  // reads from it.
  virtual void acceptConnection(const base::Uuid& connectionID, std::shared_ptr<Connection> connection) = 0;
  // Sent even for an id the runtime does not know.
  virtual void connectionDidClose(const base::Uuid& connectionID) = 0;
  // Ends every session at once; no connectionDidClose follows.
  virtual void stop() = 0;
};

}  // namespace tandrel::network
