/*
 * Answers a session's request for the display list or the focused window, applies its choice of
 * display, and pushes a new list after the monitors change. Requests, selections and change
 * notices must arrive on the main executor and are posted back to it, so the calls return before
 * anything is answered. Listings come back through callbacks, by which time the session may be
 * gone or have chosen again, hence the repeated checks. The choice lives in the session's
 * stream.displayID: requests report it, selections set it, and a push may correct it for the
 * stream owner.
 */
#include "runtime/companion_display_catalog_service.h"

#include <algorithm>
#include <utility>
#include <variant>
#include <vector>

#include "base/queue_check.h"
#include "runtime/companion_display_catalog.h"
#include "runtime/companion_runtime_error.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

CompanionSecureMessage catalogMessage(protocol::CompanionRequestID requestID,
                                      std::vector<protocol::CompanionDisplayDescriptor> displays,
                                      std::optional<std::uint32_t> selected,
                                      std::optional<protocol::CompanionFocusedWindow> focusedWindow = std::nullopt) {
  return CompanionSecureMessage::make<Kind::displayCatalog>(
      {requestID, std::move(displays), selected, focusedWindow});
}

}  // namespace

CompanionDisplayCatalogService::CompanionDisplayCatalogService(CompanionSessionHost& host,
                                                               std::shared_ptr<ScreenCapturePipeline> capture,
                                                               std::shared_ptr<capture::DisplaySource> displaySource,
                                                               std::shared_ptr<base::Executor> displayLookupQueue,
                                                               CompanionStreamService& stream)
    : host_(host),
      capture_(std::move(capture)),
      displaySource_(std::move(displaySource)),
      displayLookupQueue_(std::move(displayLookupQueue)),
      stream_(stream) {}

void CompanionDisplayCatalogService::installDisplayChangeHandler() {
  if (!displaySource_) return;
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  base::Executor& main = host_.mainExecutor();
  // The handler itself only posts; members are touched on the main executor, and only once the
  // host has been locked. The raw `this` therefore relies on the service living as long as its
  // host.
  displaySource_->setChangeHandler([this, weak, &main] {
    main.post([this, weak] {
      if (auto host = weak.lock()) screenParametersDidChange();
    });
  });
}

void CompanionDisplayCatalogService::removeDisplayChangeHandler() {
  if (displaySource_) displaySource_->setChangeHandler({});
}

void CompanionDisplayCatalogService::sendDisplayCatalog(const protocol::CompanionDisplayCatalogRequest& request,
                                                        const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  host_.mainExecutor().post([this, weak, weakSession, request] {
    auto host = weak.lock();
    auto live = weakSession.lock();
    if (!host || !live) return;
    // A request without the flag counts as one for the full catalog.
    if (request.focusedWindowOnly.value_or(false)) {
      sendFocusedWindow(request.requestID, live);
      return;
    }
    // The callback holds the session strongly, so it can still read the session's choice when the
    // listing finishes.
    capture_->availableDisplays([weak, live, requestID = request.requestID](
                                    std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure> result) {
      auto alive = weak.lock();
      if (!alive) return;
      std::vector<protocol::CompanionDisplayDescriptor> displays;
      // A failed listing leaves the vector empty and the answer still goes out, so the requester
      // is not left waiting.
      if (const auto* listed = std::get_if<std::vector<CaptureDisplayDescriptor>>(&result)) {
        displays = catalogDisplays(*listed);
      }
      // Sent even to a session closed meanwhile: its channel drops it.
      alive->send(catalogMessage(requestID, std::move(displays), live->stream.displayID), live);
    });
  });
}

// The lookup talks to the display server, so it runs off the main executor;
// its answer counts only while the session's display choice is unchanged.
void CompanionDisplayCatalogService::sendFocusedWindow(const protocol::CompanionRequestID& requestID,
                                                       const SessionPointer& session) {
  // The choice as it stood when the lookup began. If it was display 1 and the session moves to
  // display 2 before the lookup returns, the comparison in `answer` fails and the window, looked
  // up for display 1, is dropped without a reply.
  const std::optional<std::uint32_t> noted = session->stream.displayID;
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  auto answer = [weak, weakSession, requestID, noted](std::optional<protocol::CompanionFocusedWindow> window) {
    auto host = weak.lock();
    auto current = weakSession.lock();
    if (!host || !current || !host->isCurrent(*current) || !current->isAuthenticated ||
        current->stream.displayID != noted) {
      return;
    }
    // The display list is empty here on purpose of the request: only the noted choice and the
    // window are reported.
    host->send(catalogMessage(requestID, {}, noted, window), current);
  };
  // A copy of the pointer keeps the source alive on the lookup queue, where the task uses neither
  // `this` nor the session.
  auto source = displaySource_;
  if (!source) {
    // With no source there is nothing to look up, so the reply without a window is made at once
    // instead of through the lookup queue.
    answer(std::nullopt);
    return;
  }
  base::Executor& main = host_.mainExecutor();
  displayLookupQueue_->post([source, noted, &main, answer = std::move(answer)]() mutable {
    auto window = focusedWindowFrame(*source, noted);
    // The answer hops back because it reads session state, which belongs to the main executor.
    main.post([answer = std::move(answer), window] { answer(window); });
  });
}

void CompanionDisplayCatalogService::selectDisplay(const protocol::CompanionDisplaySelection& selection,
                                                   const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // The number is taken before the post, so a later choice outdates this one even while it is
  // still queued. If a second choice has moved the current number from 4 to 5, the first finds 4
  // != 5 at its next check and stops without an acknowledgement.
  const std::uint64_t generation = session->stream.displaySelectionRequests.advance();
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  std::weak_ptr<Session> weakSession = session;
  host_.mainExecutor().post([this, weak, weakSession, generation, selection] {
    auto host = weak.lock();
    auto live = weakSession.lock();
    if (!host || !live || !isSelectionCurrent(*live, generation)) return;
    capture_->availableDisplays([this, weak, live, generation, selection](
                                    std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure> result) {
      auto alive = weak.lock();
      if (!alive) return;
      // Failure is handled first, because the std::get below would throw if the result held one.
      if (const auto* failure = std::get_if<ScreenCaptureFailure>(&result)) {
        if (alive->isCurrent(*live)) {
          host_.acknowledge(selection.requestID, CompanionStreamService::captureErrorMessage(*failure), live);
        }
        return;
      }
      // Checked a second time, since the session may have closed or chosen again during the
      // listing.
      if (!isSelectionCurrent(*live, generation)) return;
      const auto& displays = std::get<std::vector<CaptureDisplayDescriptor>>(result);
      const bool listed = std::any_of(displays.begin(), displays.end(),
                                      [&](const auto& display) { return display.id == selection.displayID; });
      if (!listed) {
        host_.acknowledge(selection.requestID, CompanionRuntimeError::unknownDisplay().errorDescription(), live);
        return;
      }
      // Stored before ownership is looked at, so the choice of a session that does not own the
      // stream is kept too. Nothing below restores the old value if the restart fails.
      live->stream.displayID = selection.displayID;
      // Only the owner's choice affects the running capture. For another session, recording it is
      // the whole job, and it is acknowledged at once with no error.
      if (!stream_.streamLease().isOwnedBy(live->id)) {
        host_.acknowledge(selection.requestID, std::nullopt, live);
        return;
      }
      restartCapture(live, selection);
    });
  });
}

bool CompanionDisplayCatalogService::isSelectionCurrent(const Session& session, std::uint64_t generation) const {
  return host_.isCurrent(session) && session.isAuthenticated &&
         session.stream.displaySelectionRequests.current == generation;
}

// The owner switched displays: capture starts again on the new one with the
// session's settings, and the stream begins or fails as a start's would.
void CompanionDisplayCatalogService::restartCapture(const SessionPointer& session,
                                                    const protocol::CompanionDisplaySelection& selection) {
  // Both steps hold the session weakly, so a restart in progress does not keep a closed session
  // alive. The acknowledgement waits for the outcome: no error after a restart, the capture
  // error's text after a failure.
  std::weak_ptr<Session> weakSession = session;
  CompanionStreamService::RestartSteps steps;
  steps.didRestart = [this, weakSession, requestID = selection.requestID] {
    if (auto live = weakSession.lock()) host_.acknowledge(requestID, std::nullopt, live);
  };
  steps.didFail = [this, weakSession, requestID = selection.requestID](const ScreenCaptureFailure& failure) {
    if (auto live = weakSession.lock()) {
      host_.acknowledge(requestID, CompanionStreamService::captureErrorMessage(failure), live);
    }
  };
  stream_.restartCapture(session, selection.displayID, session, std::move(steps));
}

// ---- Pushes after a change of the monitors ----

void CompanionDisplayCatalogService::screenParametersDidChange() {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  host_.mainExecutor().post([this, weak = host_.weakHost()] {
    if (auto host = weak.lock()) scheduleDisplayCatalogPush();
  });
}

void CompanionDisplayCatalogService::scheduleDisplayCatalogPush() {
  // Each change cancels the waiting push and starts the one-second delay again, so a burst gives
  // one push. Changes at 0, 0.4 and 0.9 seconds lead to a single push at about 1.9 seconds.
  displayCatalogPushTask_.cancel();
  displayCatalogPushTask_ =
      host_.mainExecutor().postAfterContinuous(kDisplayCatalogPushDelay, [this, weak = host_.weakHost()] {
        if (auto host = weak.lock()) pushDisplayCatalog();
      });
}

void CompanionDisplayCatalogService::pushDisplayCatalog() {
  std::vector<SessionPointer> recipients;
  for (const auto& [id, session] : host_.sessions()) {
    if (session->isAuthenticated &&
        session->negotiatedCapabilities.count(protocol::CompanionCapability::displayCatalog) != 0) {
      recipients.push_back(session);
    }
  }
  // With nobody to tell, the displays are not even listed.
  if (recipients.empty()) return;
  std::weak_ptr<CompanionSessionHost> weak = host_.weakHost();
  capture_->availableDisplays([this, weak, recipients](
                                  std::variant<std::vector<CaptureDisplayDescriptor>, ScreenCaptureFailure> result) {
    auto host = weak.lock();
    if (!host) return;
    const auto* displays = std::get_if<std::vector<CaptureDisplayDescriptor>>(&result);
    // A failed listing pushes nothing, unlike a request, which gets an empty catalog: recipients
    // keep the list they have.
    if (!displays) return;
    std::optional<std::uint32_t> captured;
    // Copied once, so every recipient's choice is worked out from the same capture state.
    // `captured` stays empty unless a capture is running.
    const ScreenCapturePipelineState state = *capture_->state();
    if (const auto* capturing = std::get_if<ScreenCapturePipelineCapturing>(&state)) {
      captured = capturing->display.id;
    }
    const SessionPointer owner = stream_.streamOwner();
    for (const auto& recipient : recipients) {
      // Recipients were gathered before the listing, so some may have closed since.
      if (!host->isCurrent(*recipient)) continue;
      CatalogChoiceInputs inputs;
      // Both fingerprints must be present: two sessions that lack one do not count as the same
      // device.
      inputs.isSameDeviceAsOwner = owner && owner->clientFingerprint && recipient->clientFingerprint &&
                                   *owner->clientFingerprint == *recipient->clientFingerprint;
      inputs.capturedDisplayID = captured;
      inputs.recipientDisplayID = recipient->stream.displayID;
      const auto choice = chooseCatalogDisplay(*displays, inputs);
      // Only the owner's stored choice follows the push, and only when there is one to store.
      // Other recipients see the choice in their message while their own displayID stays as it
      // was.
      if (recipient == owner && choice) recipient->stream.displayID = choice;
      // No request stands behind a push, so it carries a fresh random ID.
      host->send(catalogMessage(protocol::CompanionRequestID::random(), catalogDisplays(*displays), choice),
                 recipient);
    }
  });
}

}  // namespace tandrel::runtime
