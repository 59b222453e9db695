#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/executor.h"
#include "base/uuid.h"
#include "protocol/companion_secure_inbound_channel.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_server_session.h"

namespace tandrel::runtime {

// What a feature's service needs of the runtime that owns the sessions.
//
// Services live inside the runtime and run on the main executor only, called
// by its dispatch one message at a time; they have no queue of their own. A
// task a service posts holds the host weakly and does nothing once it has
// expired: the runtime, and with it the service, is gone.
class CompanionSessionHost {
 public:
  using Session = CompanionServerSession;
  using SessionPointer = std::shared_ptr<Session>;
  using Sessions = std::map<base::Uuid, SessionPointer>;
  using Completion = protocol::CompanionSecureInboundChannel::Completion;

  virtual base::Executor& mainExecutor() = 0;
  virtual std::weak_ptr<CompanionSessionHost> weakHost() = 0;
  virtual const Sessions& sessions() const = 0;
  virtual SessionPointer sessionFor(const base::Uuid& id) const = 0;
  // Whether `session` is still the one registered under its id.
  virtual bool isCurrent(const Session& session) const = 0;
  // False (and the session closed) when the session has no key.
  virtual bool send(protocol::CompanionSecureMessage message, const SessionPointer& session,
                    Completion completion = {}) = 0;
  // The request's acknowledgement, with an error message when it failed.
  void acknowledge(const protocol::CompanionRequestID& requestID, std::optional<std::string> errorMessage,
                   const SessionPointer& session) {
    send(protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::acknowledgement>(
             {requestID, std::move(errorMessage)}),
         session);
  }
  virtual void closeSession(const SessionPointer& session) = 0;
  virtual void failSession(const SessionPointer& session, const std::string& text) = 0;
  // Dispatches what the session held back and hands its completion back
  // once nothing holds it any more.
  virtual void resumeHeldInbound(const SessionPointer& session) = 0;
  virtual bool isAccessibilityTrusted() const = 0;

 protected:
  ~CompanionSessionHost() = default;
};

}  // namespace tandrel::runtime
