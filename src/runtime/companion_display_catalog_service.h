#pragma once

#include <cstdint>
#include <memory>

#include "base/executor.h"
#include "capture/display_source.h"
#include "protocol/companion_request_id.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_session_host.h"
#include "runtime/companion_stream_service.h"
#include "runtime/screen_capture_pipeline.h"

namespace tandrel::runtime {

// The display catalog: answering requests (the focused window looked up off
// the main executor), applying a session's display choice, restarting
// capture on it for the stream owner, and pushing a fresh catalog once the
// monitors settle after a change.
class CompanionDisplayCatalogService {
 public:
  using Session = CompanionSessionHost::Session;
  using SessionPointer = CompanionSessionHost::SessionPointer;

  static constexpr base::Executor::Duration kDisplayCatalogPushDelay = std::chrono::seconds(1);

  // Without a display source there are no pushes after changes and no
  // focused window.
  CompanionDisplayCatalogService(CompanionSessionHost& host, std::shared_ptr<ScreenCapturePipeline> capture,
                                 std::shared_ptr<capture::DisplaySource> displaySource,
                                 std::shared_ptr<base::Executor> displayLookupQueue, CompanionStreamService& stream);

  // The display source's changes hop to the main executor.
  void installDisplayChangeHandler();
  void removeDisplayChangeHandler();

  void sendDisplayCatalog(const protocol::CompanionDisplayCatalogRequest& request, const SessionPointer& session);
  void selectDisplay(const protocol::CompanionDisplaySelection& selection, const SessionPointer& session);
  // The monitors changed: a catalog is pushed once they settle.
  void screenParametersDidChange();
  void cancelDisplayCatalogPush() { displayCatalogPushTask_.cancel(); }

 private:
  void sendFocusedWindow(const protocol::CompanionRequestID& requestID, const SessionPointer& session);
  bool isSelectionCurrent(const Session& session, std::uint64_t generation) const;
  void restartCapture(const SessionPointer& session, const protocol::CompanionDisplaySelection& selection);
  void scheduleDisplayCatalogPush();
  void pushDisplayCatalog();

  CompanionSessionHost& host_;
  std::shared_ptr<ScreenCapturePipeline> capture_;
  std::shared_ptr<capture::DisplaySource> displaySource_;
  std::shared_ptr<base::Executor> displayLookupQueue_;  // focused-window lookups
  CompanionStreamService& stream_;
  base::DelayedTask displayCatalogPushTask_;
};

}  // namespace tandrel::runtime
