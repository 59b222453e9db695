// The display catalog: answering requests, applying a session's display
// choice (restarting capture for the stream owner) and pushing a fresh
// catalog after the monitors changed.

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/companion_display_catalog.h"
#include "runtime/companion_runtime_error.h"
#include "runtime/companion_server_runtime.h"
#include "runtime/companion_video_route.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// Fallbacks for a stream owner that has no frame rate or bitrate noted; noted values win.
constexpr std::int64_t kRestartFramesPerSecond = 30;
constexpr std::int64_t kRestartBitrate = 8'000'000;

// Builds the one message kind used for full catalogs, pushes and focused window answers. The last
// of these carries an empty display list, so the list alone does not tell which displays exist.
CompanionSecureMessage catalogMessage(protocol::CompanionRequestID requestID,
                                      std::vector<protocol::CompanionDisplayDescriptor> displays,
                                      std::optional<std::uint32_t> selected,
                                      std::optional<protocol::CompanionFocusedWindow> focusedWindow = std::nullopt) {
  return CompanionSecureMessage::make<Kind::displayCatalog>(
      {requestID, std::move(displays), selected, focusedWindow});
}

}  // namespace

// Answers with the full list or, when asked for the focused window only, hands over to
// sendFocusedWindow(). The selected display is the session's noted choice as it stands when the
// listing returns, and it is not checked against the list.
void CompanionServerRuntime::sendDisplayCatalog(const protocol::CompanionDisplayCatalogRequest& request,
                                                const SessionPointer& session) {
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  main_.post([weak, weakSession, request] {
    auto self = weak.lock();
    auto live = weakSession.lock();
    if (!self || !live) return;
    // A request without the flag counts as one for the full catalog.
    if (request.focusedWindowOnly.value_or(false)) {
      self->sendFocusedWindow(request.requestID, live);
      return;
    }
    self->dependencies_.capture->availableDisplays(
        [weak, live, requestID = request.requestID](
            std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure> result) {
          auto runtime = weak.lock();
          if (!runtime) return;
          std::vector<protocol::CompanionDisplayDescriptor> displays;
          // A failed listing leaves the list empty and the answer still goes out, so the request
          // does not stay unanswered.
          if (const auto* listed = std::get_if<std::vector<CaptureDisplayDescriptor>>(&result)) {
            displays = catalogDisplays(*listed);
          }
          // Sent even to a session closed meanwhile: its channel drops it.
          runtime->send(catalogMessage(requestID, std::move(displays), live->stream.displayID), live);
        });
  });
}

// The lookup talks to the display server, so it runs off the main executor;
// its answer counts only while the session's display choice is unchanged.
void CompanionServerRuntime::sendFocusedWindow(const protocol::CompanionRequestID& requestID,
                                               const SessionPointer& session) {
  // The fractions are relative to this display. If 3 is noted here and the device picks 5 during
  // the lookup, the answer is dropped, since it would describe the wrong screen. With none noted,
  // the main display is measured and the answer names no display.
  const std::optional<std::uint32_t> noted = session->stream.displayID;
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  auto answer = [weak, weakSession, requestID, noted](std::optional<protocol::CompanionFocusedWindow> window) {
    auto self = weak.lock();
    auto current = weakSession.lock();
    if (!self || !current || !self->isCurrent(*current) || !current->isAuthenticated ||
        current->stream.displayID != noted) {
      return;
    }
    self->send(catalogMessage(requestID, {}, noted, window), current);
  };
  auto source = dependencies_.displaySource;
  // Without a display source the answer goes out right away with no window, under the same checks.
  if (!source) {
    answer(std::nullopt);
    return;
  }
  // The lookup task carries the executor and not the runtime, which is locked only after the hop
  // back. The executor must therefore outlive queued lookups.
  base::Executor& main = main_;
  displayLookupQueue_->post([source, noted, &main, answer = std::move(answer)]() mutable {
    auto window = focusedWindowFrame(*source, noted);
    // Sessions and the runtime belong to the main executor, so the answer's checks run there and
    // not on the lookup queue.
    main.post([answer = std::move(answer), window] { answer(window); });
  });
}

void CompanionServerRuntime::selectDisplay(const protocol::CompanionDisplaySelection& selection,
                                           const SessionPointer& session) {
  // Taken before the post, so the newest selection wins: after numbers 7 and 8, the work for 7
  // stops at its next check and stores nothing.
  const std::uint64_t generation = session->stream.displaySelectionRequests.advance();
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  main_.post([weak, weakSession, generation, selection] {
    auto self = weak.lock();
    auto live = weakSession.lock();
    if (!self || !live || !self->isSelectionCurrent(*live, generation)) return;
    self->dependencies_.capture->availableDisplays(
        [weak, live, generation, selection](
            std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure> result) {
          auto runtime = weak.lock();
          if (!runtime) return;
          // A listing failure is reported to a connected session even when a newer selection
          // exists, as nothing has been changed for it.
          if (const auto* failure = std::get_if<ScreenCaptureFailure>(&result)) {
            if (runtime->isCurrent(*live)) {
              runtime->acknowledge(selection.requestID, captureErrorMessage(*failure), live);
            }
            return;
          }
          // Checked a second time because the listing is asynchronous: the session may have closed
          // or chosen again since the first check.
          if (!runtime->isSelectionCurrent(*live, generation)) return;
          const auto& displays = std::get<std::vector<CaptureDisplayDescriptor>>(result);
          // The device may choose from an older catalog, so the display can be gone by now. The
          // session's earlier choice then stays as it was.
          const bool listed = std::any_of(displays.begin(), displays.end(),
                                          [&](const auto& display) { return display.id == selection.displayID; });
          if (!listed) {
            runtime->acknowledge(selection.requestID, CompanionRuntimeError::unknownDisplay().errorDescription(),
                                 live);
            return;
          }
          // Stored for sessions that do not own the stream too; later catalogs offer it as their
          // selected display.
          live->stream.displayID = selection.displayID;
          // Only the owner has a capture to move. For the others the stored choice is the whole
          // effect, so it is acknowledged here.
          if (!runtime->streamLease_.isOwnedBy(live->id)) {
            runtime->acknowledge(selection.requestID, std::nullopt, live);
            return;
          }
          runtime->restartCapture(live, selection);
        });
  });
}

// Unlike a curtain request, a selection is numbered within the session's stream state, so the two
// kinds of command do not make each other stale.
bool CompanionServerRuntime::isSelectionCurrent(const Session& session, std::uint64_t generation) const {
  return isCurrent(session) && session.isAuthenticated && session.stream.displaySelectionRequests.current == generation;
}

// The owner switched displays: capture starts again on the new one with the
// session's settings.
void CompanionServerRuntime::restartCapture(const SessionPointer& session,
                                            const protocol::CompanionDisplaySelection& selection) {
  auto& stream = session->stream;
  stream.adaptiveReconfigurationGate.isInFlight = false;
  // Outdates the callbacks of earlier stream operations, including a curtain restart still waiting
  // for its capture: finishCurtainRestart() compares the same counter.
  const std::uint64_t generation = streamOperations_.advance();
  session->isStreaming = false;
  // Done before the new start, so frames of the old display are not sent as if they came from the
  // new one.
  videoRoute_->detach(session->id);
  session->outbound->discardPendingVideo();
  ScreenCaptureStartRequest start{selection.displayID, stream.framesPerSecond.value_or(kRestartFramesPerSecond),
                                  stream.bitrate.value_or(kRestartBitrate), stream.maximumVideoWidth,
                                  stream.maximumVideoHeight};
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  // Holds the session itself, so it stays valid until the start reports back, even if it was
  // closed; that is why the callback checks isCurrent() and ownership.
  dependencies_.capture->start(start, [weak, session, generation, requestID = selection.requestID](
                                          std::optional<ScreenCaptureFailure> failure) {
    auto self = weak.lock();
    // A newer stream operation has taken over, so both success and failure of this start are
    // ignored.
    if (!self || self->streamOperations_.current != generation) return;
    if (failure) {
      if (self->isCurrent(*session)) self->failStreamStart(session, requestID, *failure);
      return;
    }
    // The operation number alone does not show who holds the stream, so ownership is checked
    // before streaming begins for this session.
    if (!self->isStreamOwner(*session)) return;
    self->beginStreaming(session, requestID);
  });
}

// ---- Pushes after a change of the monitors ----

void CompanionServerRuntime::screenParametersDidChange() {
  // Hops to the main executor before touching the push timer, which is shared by all changes.
  main_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->scheduleDisplayCatalogPush();
  });
}

void CompanionServerRuntime::scheduleDisplayCatalogPush() {
  // Each change restarts the wait, so a burst gives one push. Two changes half a delay apart lead
  // to a single push, one full delay after the second.
  displayCatalogPushTask_.cancel();
  displayCatalogPushTask_ = main_.postAfterContinuous(kDisplayCatalogPushDelay, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->pushDisplayCatalog();
  });
}

// Recipients are gathered before the asynchronous listing and checked again after it, as sessions
// can close meanwhile. A session that authenticates in between is not part of this push.
void CompanionServerRuntime::pushDisplayCatalog() {
  std::vector<SessionPointer> recipients;
  for (const auto& [id, session] : sessions_) {
    if (session->isAuthenticated &&
        session->negotiatedCapabilities.count(protocol::CompanionCapability::displayCatalog) != 0) {
      recipients.push_back(session);
    }
  }
  if (recipients.empty()) return;
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  dependencies_.capture->availableDisplays(
      [weak, recipients](std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure> result) {
        auto self = weak.lock();
        if (!self) return;
        const auto* displays = std::get_if<std::vector<CaptureDisplayDescriptor>>(&result);
        // A push answers no request, so a failed listing sends nothing; an empty catalog would
        // look as if all displays had gone.
        if (!displays) return;
        std::optional<std::uint32_t> captured;
        // Copied into a local, so the pointer taken from it below stays valid.
        const ScreenCapturePipelineState state = *self->dependencies_.capture->state();
        if (const auto* capturing = std::get_if<ScreenCapturePipelineCapturing>(&state)) {
          captured = capturing->display.id;
        }
        SessionPointer owner;
        if (const auto ownerID = self->streamLease_.owner()) owner = self->sessionFor(*ownerID);
        for (const auto& recipient : recipients) {
          if (!self->isCurrent(*recipient)) continue;
          CatalogChoiceInputs inputs;
          // Both fingerprints must be present and equal. Sessions without one do not match, not
          // even the owner with itself, so such an owner is offered its own choice before the
          // captured display.
          inputs.isSameDeviceAsOwner = owner && owner->clientFingerprint && recipient->clientFingerprint &&
                                       *owner->clientFingerprint == *recipient->clientFingerprint;
          inputs.capturedDisplayID = captured;
          inputs.recipientDisplayID = recipient->stream.displayID;
          const auto choice = chooseCatalogDisplay(*displays, inputs);
          // Only the owner's stored choice follows the offer. Another session that chose 5 keeps
          // it while 5 is unplugged and is offered the main display; once 5 is listed again, the
          // next push offers 5.
          if (recipient == owner && choice) recipient->stream.displayID = choice;
          // No request stands behind a push, so each recipient's message gets a fresh random ID.
          self->send(catalogMessage(protocol::CompanionRequestID::random(), catalogDisplays(*displays), choice),
                     recipient);
        }
      });
}

}  // namespace tandrel::runtime
