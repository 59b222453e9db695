// A session may have only so many requests with the file server at once:
// one more waits, with the channel handing over nothing behind it, until one
// finishes, so a device cannot pile up chunk messages while a long manifest
// is being hashed, and its pings still pass meanwhile. Likewise nothing
// behind a running system command is handed over until it has answered.

#include <utility>

#include "base/queue_check.h"
#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

bool isFileRequest(const CompanionSecureMessage& message) {
  return message.kind() == Kind::fileCommand || message.kind() == Kind::fileBrowse ||
         message.kind() == Kind::fileManifestRequest;
}

}  // namespace

bool CompanionServerRuntime::holdsInboundForFiles(CompanionSecureMessage& message, const SessionPointer& session,
                                                  Completion& completion) {
  if (!isFileRequest(message) || session->pendingFileRequests < Session::kMaximumPendingFileRequests ||
      !isCurrent(*session)) {
    return false;
  }
  session->heldInboundMessage = std::move(message);
  session->heldInboundCompletion = std::move(completion);
  return true;
}

bool CompanionServerRuntime::holdsInboundForCommand(const SessionPointer& session, Completion& completion) {
  if (!session->isSystemCommandRunning || !isCurrent(*session)) return false;
  session->heldInboundCompletion = std::move(completion);
  return true;
}

void CompanionServerRuntime::resumeHeldInbound(const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (!session->heldInboundCompletion || !isCurrent(*session) || session->isSystemCommandRunning) return;
  if (session->heldInboundMessage && session->pendingFileRequests >= Session::kMaximumPendingFileRequests) return;
  // Taken first: a file server that answers at once comes back here.
  auto resume = std::exchange(session->heldInboundCompletion, {});
  if (session->heldInboundMessage) {
    CompanionSecureMessage message = std::move(*session->heldInboundMessage);
    session->heldInboundMessage.reset();
    handleSecureMessage(std::move(message), session);
    if (!isCurrent(*session) || holdsInboundForCommand(session, resume)) return;
  }
  resume();
}

}  // namespace tandrel::runtime
