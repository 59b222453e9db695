// The file messages of a session: each request goes to the file server at
// once, in arrival order, and the session's next message is handled without
// waiting; the reply goes to the session if it is still there when the
// result comes. A session may have only so many requests with the file
// server at once: one more waits, with the channel handing over nothing
// behind it, until one finishes, so a device cannot pile up chunk messages
// while a long manifest is being hashed, and its pings still pass meanwhile.

#include <utility>

#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

}  // namespace

void CompanionServerRuntime::handleFileRequest(const CompanionSecureMessage& message, const SessionPointer& session) {
  // Kinds that share the dispatch's case labels above the file ones end
  // here too, and find no file payload.
  const auto& files = dependencies_.fileServer;
  if (!files) return;
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  auto reply = [weakRuntime, weakSession](CompanionSecureMessage answer) {
    auto self = weakRuntime.lock();
    auto current = weakSession.lock();
    if (!self || !current) return;
    self->finishFileRequest(std::move(answer), current);
  };
  if (const auto* command = message.payloadOf<Kind::fileCommand>()) {
    session->pendingFileRequests += 1;
    files->handle(session->clientFingerprint.value_or(""), *command, [reply](protocol::CompanionFileResponse response) {
      reply(CompanionSecureMessage::make<Kind::fileResponse>(std::move(response)));
    });
  } else if (const auto* browse = message.payloadOf<Kind::fileBrowse>()) {
    session->pendingFileRequests += 1;
    files->browse(*browse, [reply](protocol::CompanionFileListing listing) {
      reply(CompanionSecureMessage::make<Kind::fileListing>(std::move(listing)));
    });
  } else if (const auto* manifest = message.payloadOf<Kind::fileManifestRequest>()) {
    session->pendingFileRequests += 1;
    files->makeManifest(*manifest, [reply](protocol::CompanionFileManifestResponse response) {
      reply(CompanionSecureMessage::make<Kind::fileManifest>(std::move(response)));
    });
  }
}

void CompanionServerRuntime::finishFileRequest(CompanionSecureMessage answer, const SessionPointer& session) {
  if (session->pendingFileRequests > 0) session->pendingFileRequests -= 1;
  if (!isCurrent(*session)) return;
  send(std::move(answer), session);
  resumeHeldInbound(session);
}

namespace {

bool isFileRequest(const CompanionSecureMessage& message) {
  return message.kind() == Kind::fileCommand || message.kind() == Kind::fileBrowse ||
         message.kind() == Kind::fileManifestRequest;
}

}  // namespace

bool CompanionServerRuntime::holdsInboundForFiles(const CompanionSecureMessage& message, const SessionPointer& session,
                                                  Completion& completion) {
  if (!isFileRequest(message) || session->pendingFileRequests < Session::kMaximumPendingFileRequests ||
      !isCurrent(*session)) {
    return false;
  }
  session->heldInboundMessage = message;
  session->heldInboundCompletion = std::move(completion);
  return true;
}

bool CompanionServerRuntime::holdsInboundForCommand(const SessionPointer& session, Completion& completion) {
  if (!session->isSystemCommandRunning || !isCurrent(*session)) return false;
  session->heldInboundCompletion = std::move(completion);
  return true;
}

void CompanionServerRuntime::resumeHeldInbound(const SessionPointer& session) {
  if (!session->heldInboundCompletion || !isCurrent(*session) || session->isSystemCommandRunning) return;
  if (session->heldInboundMessage && session->pendingFileRequests >= Session::kMaximumPendingFileRequests) return;
  // Taken first: a file server that answers at once comes back here.
  auto resume = std::exchange(session->heldInboundCompletion, {});
  if (session->heldInboundMessage) {
    CompanionSecureMessage message = std::move(*session->heldInboundMessage);
    session->heldInboundMessage.reset();
    handleSecureMessage(message, session);
    if (!isCurrent(*session) || holdsInboundForCommand(session, resume)) return;
  }
  resume();
}

}  // namespace tandrel::runtime
