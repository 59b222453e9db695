#include "runtime/companion_curtain_service.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {
namespace {

constexpr base::Logger kLog("curtain");
constexpr std::int64_t kRestartFramesPerSecond = 30;
constexpr std::int64_t kRestartBitrate = 8'000'000;

}  // namespace

CompanionCurtainService::CompanionCurtainService(CompanionSessionHost& host, std::shared_ptr<CurtainBackend> backend,
                                                 std::shared_ptr<ScreenCapturePipeline> capture,
                                                 const base::Clock& clock, CompanionStreamService& stream)
    : host_(host),
      capture_(std::move(capture)),
      clock_(clock),
      stream_(stream),
      curtain_(backend ? std::move(backend) : makeNoPhysicalDisplayCurtainBackend()) {}

void CompanionCurtainService::setCurtain(const protocol::CompanionCurtainCommand& command,
                                         const SessionPointer& session) {
  const std::uint64_t generation = session->curtainRequests.advance();
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  // Returns at once, so the next message is handled before the curtain work.
  host_.mainExecutor().post([this, weakHost, weakSession, command, generation] {
    auto host = weakHost.lock();
    auto requester = weakSession.lock();
    if (!host || !requester) return;
    runCurtainTask(command, requester, generation);
  });
}

bool CompanionCurtainService::isCurtainRequestCurrent(const Session& session, std::uint64_t generation) const {
  return host_.isCurrent(session) && session.isAuthenticated && session.curtainRequests.current == generation;
}

void CompanionCurtainService::runCurtainTask(const protocol::CompanionCurtainCommand& command,
                                             const SessionPointer& requester, std::uint64_t generation) {
  if (!isCurtainRequestCurrent(*requester, generation)) return;
  requester->curtainEnabled = command.enabled;
  if (!command.enabled) {
    updateCurtainForSessions();
  } else if (auto failure = curtain_.enable()) {
    requester->curtainEnabled = false;
    updateCurtainForSessions();
    capture_->setExcludedWindowIDs(curtain_.windowNumbers());
    stream_.acknowledge(command.requestID, std::move(failure), requester);
    return;
  }
  capture_->setExcludedWindowIDs(curtain_.windowNumbers());

  const auto* owned = std::get_if<CompanionStreamLease::Owned>(&stream_.streamLease().state);
  const SessionPointer owner = owned ? host_.sessionFor(owned->sessionID) : nullptr;
  if (!owner) {
    stream_.acknowledge(command.requestID, std::nullopt, requester);
    return;
  }
  restartCaptureForCurtain(command, requester, generation, owner);
}

// The owner's capture starts again with the windows to leave out, so the
// device gets a new format and key frame.
void CompanionCurtainService::restartCaptureForCurtain(const protocol::CompanionCurtainCommand& command,
                                                       const SessionPointer& requester, std::uint64_t generation,
                                                       const SessionPointer& owner) {
  owner->stream.adaptiveReconfigurationGate.isInFlight = false;
  const std::uint64_t operation = stream_.streamOperations().advance();
  owner->isStreaming = false;
  stream_.videoRoute().detach(owner->id);
  owner->outbound->discardPendingVideo();

  ScreenCaptureStartRequest request;
  request.displayID = owner->stream.displayID;
  request.framesPerSecond = owner->stream.framesPerSecond.value_or(kRestartFramesPerSecond);
  request.bitrate = owner->stream.bitrate.value_or(kRestartBitrate);
  request.maximumWidth = owner->stream.maximumVideoWidth;
  request.maximumHeight = owner->stream.maximumVideoHeight;
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<Session> weakRequester = requester;
  std::weak_ptr<Session> weakOwner = owner;
  capture_->start(request, [this, weakHost, weakRequester, weakOwner, command, generation,
                            operation](std::optional<ScreenCaptureFailure> failure) {
    auto host = weakHost.lock();
    auto stillRequesting = weakRequester.lock();
    if (!host || !stillRequesting) return;
    finishCurtainRestart(command, stillRequesting, generation, weakOwner.lock(), operation, std::move(failure));
  });
}

void CompanionCurtainService::finishCurtainRestart(const protocol::CompanionCurtainCommand& command,
                                                   const SessionPointer& requester, std::uint64_t generation,
                                                   const SessionPointer& owner, std::uint64_t operation,
                                                   std::optional<ScreenCaptureFailure> failure) {
  if (!failure) {
    if (stream_.streamOperations().current != operation || !owner || !stream_.isStreamOwner(*owner) ||
        !isCurtainRequestCurrent(*requester, generation)) {
      return;  // a newer command or stream operation took over
    }
    owner->isStreaming = true;
    stream_.attachVideoRoute(owner);
    capture_->requestKeyFrame();
    stream_.acknowledge(command.requestID, std::nullopt, requester);
    return;
  }
  if (stream_.streamOperations().current != operation || !host_.isCurrent(*requester)) return;
  if (owner) {
    stream_.releaseStreamAndInput(*owner);
    stream_.resetStreamingState(*owner);
  }
  requester->curtainEnabled = false;
  updateCurtainForSessions();
  capture_->setExcludedWindowIDs(curtain_.windowNumbers());
  stream_.acknowledge(command.requestID, CompanionStreamService::captureErrorMessage(*failure), requester);
}

void CompanionCurtainService::updateCurtainForSessions() {
  for (const auto& [id, session] : host_.sessions()) {
    if (session->curtainEnabled) return;
  }
  curtain_.disable();
  capture_->setExcludedWindowIDs({});
}

void CompanionCurtainService::disableCurtain() { curtain_.disable(); }

void CompanionCurtainService::installCurtainEndHandler() {
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  base::Executor& main = host_.mainExecutor();  // outlives the runtime
  curtain_.setEndHandler([this, weakHost, &main] {
    main.post([this, weakHost] {
      if (auto host = weakHost.lock()) curtainDidEnd();
    });
  });
}

void CompanionCurtainService::curtainDidEnd() {
  if (!curtain_.noteEnded()) return;
  bool wanted = false;
  for (const auto& [id, session] : host_.sessions()) wanted = wanted || session->curtainEnabled;
  if (!wanted) return;
  const auto now = clock_.continuousNow();
  if (lastCurtainRestoreAt_ && now - *lastCurtainRestoreAt_ < kCurtainRestoreInterval) {
    kLog.error("Curtain not restored: it dropped again right after the last restore");
    return;
  }
  lastCurtainRestoreAt_ = now;
  if (auto failure = curtain_.enable()) {
    kLog.error("Curtain not restored: " + *failure);
    return;
  }
  kLog.notice("Curtain restored");
}

}  // namespace tandrel::runtime
