#include "shell/gallery/menu_fixtures.h"

#include "app/companion_app_model.h"
#include "platform/icu/canonical_composition.h"
#include "ui/core/companion_menu_snapshot_builder.h"
#include "ui/menu/companion_menu_content.h"

namespace tandrel::ui {
namespace {

using Listener = CompanionMenuInputs::ListenerState;
using Capture = CompanionMenuInputs::CaptureState;
using app::CompanionPermissionState;

// Every state is what the real builder and status policy make of inputs
// the model can report, so no fixture shows a state the app cannot reach.
std::unique_ptr<QWidget> content(const GalleryContext& context, const CompanionMenuInputs& inputs,
                                 const char* name) {
  CompanionMenuActions actions;
  const auto now = context.now;
  auto widget = std::make_unique<CompanionMenuContent>(actions, std::function<void()>(), *context.opener,
                                                       [now] { return now; });
  widget->setObjectName(name);
  widget->setAutoFillBackground(true);
  widget->apply(makeMenuSnapshot(inputs, [](std::string_view text) { return platform::canonicalComposition(text); }));
  return widget;
}

// Running and ready to pair: both permissions granted, the identity
// loaded, the listener ready, an updater that can check.
CompanionMenuInputs running() {
  CompanionMenuInputs in;
  in.listenerState = Listener::ready;
  in.hasServerRuntime = true;
  in.permissions.screenRecording = CompanionPermissionState::granted;
  in.permissions.accessibility = CompanionPermissionState::granted;
  in.hasIdentity = true;
  in.hasUpdateDriver = true;
  in.hasUpdateFeedAddress = true;
  in.canCheckForUpdates = true;
  return in;
}

std::vector<CompanionMenuSnapshot::Device> devices(const GalleryContext& context, std::vector<const char*> names) {
  std::vector<CompanionMenuSnapshot::Device> list;
  int age = 0;
  for (const char* name : names) {
    list.push_back({std::string("fp-") + name, name, context.now - std::chrono::hours(++age)});
  }
  return list;
}

}  // namespace

std::unique_ptr<QWidget> menuFirstStart(const GalleryContext& context) {
  // The listener and the identity are still coming up on a session that
  // grants neither permission: the missing permissions decide the status.
  CompanionMenuInputs in;
  in.listenerState = Listener::starting;
  in.hasServerRuntime = true;
  in.isLoadingIdentity = true;
  in.hasUpdateDriver = true;
  in.hasUpdateFeedAddress = true;
  return content(context, in, "menu.firstStart");
}

std::unique_ptr<QWidget> menuWaitingForDevice(const GalleryContext& context) {
  CompanionMenuInputs in = running();
  in.pairedClients = devices(context, {"Anna\u2019s iPad", "Studio iPhone", "iPad Pro"});
  in.activeInvitation = CompanionMenuInputs::Invitation{"gallery-invitation", "482913",
                                                        context.now + std::chrono::seconds(299)};
  return content(context, in, "menu.waitingForDevice");
}

std::unique_ptr<QWidget> menuNeedsAttention(const GalleryContext& context) {
  CompanionMenuInputs in = running();
  in.listenerState = Listener::failed;
  in.isLocalNetworkDenied = true;
  in.captureState = Capture::failed;
  return content(context, in, "menu.needsAttention");
}

std::unique_ptr<QWidget> menuStreamingTest(const GalleryContext& context) {
  // A local test capturing while Tailscale is away, after an Apply with a
  // bad port: the four notice kinds at once.
  CompanionMenuInputs in = running();
  in.listenerState = Listener::waitingForTailnet;
  in.isLocalNetworkDenied = true;
  in.captureState = Capture::capturing;
  in.capturedDisplayName = "Built-in Display";
  in.lastError = std::string(app::kInvalidPortText);
  in.pairedClients = devices(context, {"iPad"});
  return content(context, in, "menu.streamingTest");
}

std::unique_ptr<QWidget> menuSevenDevices(const GalleryContext& context) {
  CompanionMenuInputs in = running();
  in.activeConnectionCount = 1;
  in.pairedClients = devices(context, {"iPad 1", "iPad 2", "iPhone 3", "iPad 4", "iPad 5", "iPad 6", "iPad 7"});
  in.launchAtLoginStatus = app::CompanionLaunchAtLoginStatus::requiresApproval;
  in.hasUpdateDriver = false;
  in.hasUpdateFeedAddress = false;
  in.canCheckForUpdates = false;
  return content(context, in, "menu.sevenDevices");
}

}  // namespace tandrel::ui
