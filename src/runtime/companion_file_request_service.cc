// Each file request goes to the file server at once, in arrival order, and
// the session's next message is handled without waiting; the reply goes to
// the session if it is still there when the result comes.

#include "runtime/companion_file_request_service.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/queue_check.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

}  // namespace

CompanionFileRequestService::CompanionFileRequestService(CompanionSessionHost& host,
                                                         std::shared_ptr<CompanionFileServer> fileServer)
    : host_(host), fileServer_(std::move(fileServer)) {}

void CompanionFileRequestService::handleFileRequest(CompanionSecureMessage message, const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Kinds that share the dispatch's case labels above the file ones end
  // here too, and find no file payload.
  const auto& files = fileServer_;
  if (!files) return;
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  auto reply = [this, weakHost, weakSession](CompanionSecureMessage answer) {
    auto host = weakHost.lock();
    auto current = weakSession.lock();
    if (!host || !current) return;
    finishFileRequest(std::move(answer), current);
  };
  if (message.kind() == Kind::fileCommand) {
    // A chunk's record is megabytes: it moves on to the file server.
    auto command = std::move(message).takePayloadOf<Kind::fileCommand>();
    if (!command) return;
    session->pendingFileRequests += 1;
    files->handle(session->clientFingerprint.value_or(""), std::move(*command),
                  [reply](protocol::CompanionFileResponse response) {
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

void CompanionFileRequestService::finishFileRequest(CompanionSecureMessage answer, const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (session->pendingFileRequests > 0) session->pendingFileRequests -= 1;
  if (!host_.isCurrent(*session)) return;
  host_.send(std::move(answer), session);
  host_.resumeHeldInbound(session);
}

void CompanionFileRequestService::sessionDidClose(const Session& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (!session.isAuthenticated || !session.clientFingerprint || !fileServer_) return;
  const std::string& device = *session.clientFingerprint;
  const auto& sessions = host_.sessions();
  const bool stays = std::any_of(sessions.begin(), sessions.end(), [&device](const auto& entry) {
    return entry.second->clientFingerprint && *entry.second->clientFingerprint == device;
  });
  if (!stays) fileServer_->deviceLeft(device);
}

}  // namespace tandrel::runtime
