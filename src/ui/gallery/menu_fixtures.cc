/*
 * Builds menu contents in fixed states for the gallery. Each fixture fills in a snapshot, and
 * content() puts it through the menu's own apply(), so the layout rules are the real ones. Times
 * are reckoned from the context's `now`, which also serves as the menu's clock, so a picture does
 * not change with the moment it is made.
 */
#include "ui/gallery/menu_fixtures.h"

#include "ui/menu/companion_menu_content.h"

namespace tandrel::ui {
namespace {

using Kind = CompanionStatusLinePolicy::Status::Kind;
using app::CompanionPermissionState;

std::unique_ptr<QWidget> content(const GalleryContext& context, const CompanionMenuSnapshot& snapshot,
                                 const char* name) {
  // No action is filled in; the menu tests each one before it calls it.
  CompanionMenuActions actions;
  const auto now = context.now;
  // The clock holds a copy of the time and returns the same value at each call, so an expiry line
  // does not count down.
  auto widget = std::make_unique<CompanionMenuContent>(actions, std::function<void()>(), *context.opener,
                                                       [now] { return now; });
  widget->setObjectName(name);
  // Lets the widget paint its own background when no menu window is behind it.
  widget->setAutoFillBackground(true);
  widget->apply(snapshot);
  return widget;
}

// The common start for a companion that is set up. Status, devices and notices keep their
// defaults, and the fixtures set or override what they need afterwards.
CompanionMenuSnapshot granted() {
  CompanionMenuSnapshot s;
  s.screenRecording = CompanionPermissionState::granted;
  s.accessibility = CompanionPermissionState::granted;
  s.canBeginPairing = true;
  s.isListenerEnabled = true;
  s.isUpdaterConfigured = true;
  s.canCheckForUpdates = true;
  return s;
}

// Ages grow by an hour per entry: three names give devices one, two and three hours old. Names in
// one list must differ, since the id is made from the name and the menu finds its rows by id.
std::vector<CompanionMenuSnapshot::Device> devices(const GalleryContext& context, std::vector<const char*> names) {
  std::vector<CompanionMenuSnapshot::Device> list;
  int age = 0;
  for (const char* name : names) {
    list.push_back({std::string("fp-") + name, name, context.now - std::chrono::hours(++age)});
  }
  return list;
}

}  // namespace

// Does not start from granted(), so permissions and pairing stay at the snapshot's defaults.
std::unique_ptr<QWidget> menuFirstStart(const GalleryContext& context) {
  CompanionMenuSnapshot s;
  s.status = CompanionStatusLinePolicy::Status::plain(Kind::starting);
  s.isListenerEnabled = true;
  s.isUpdaterConfigured = true;
  return content(context, s, "menu.firstStart");
}

std::unique_ptr<QWidget> menuWaitingForDevice(const GalleryContext& context) {
  CompanionMenuSnapshot s = granted();
  s.status = CompanionStatusLinePolicy::Status::plain(Kind::readyWaitingForDevice);
  s.devices = devices(context, {"Anna\u2019s iPad", "Studio iPhone", "iPad Pro"});
  // One second short of five minutes, so 4 minutes 59 seconds remain on the fixed clock.
  s.pairingCode = CompanionMenuSnapshot::PairingCode{"482913", context.now + std::chrono::seconds(299)};
  return content(context, s, "menu.waitingForDevice");
}

std::unique_ptr<QWidget> menuNeedsAttention(const GalleryContext& context) {
  CompanionMenuSnapshot s = granted();
  s.status = CompanionStatusLinePolicy::Status::plain(Kind::needsAttention);
  s.showsLocalNetworkNotice = true;
  s.errorMessages = {"Connections stopped because of an error.", "Screen capture stopped because of an error."};
  return content(context, s, "menu.needsAttention");
}

// Shows the Tailscale, local network, error and local test notices together, the fullest stack of
// notices here.
std::unique_ptr<QWidget> menuStreamingTest(const GalleryContext& context) {
  CompanionMenuSnapshot s = granted();
  s.status = CompanionStatusLinePolicy::Status::streamingTest("Built-in Display");
  s.showsTailscaleNotice = true;
  s.showsLocalNetworkNotice = true;
  s.errorMessages = {"Screen capture stopped because of an error."};
  s.showsLocalTestNotice = true;
  s.devices = devices(context, {"iPad"});
  return content(context, s, "menu.streamingTest");
}

std::unique_ptr<QWidget> menuSevenDevices(const GalleryContext& context) {
  CompanionMenuSnapshot s = granted();
  s.status = CompanionStatusLinePolicy::Status::plain(Kind::readyConnected);
  s.devices = devices(context, {"iPad 1", "iPad 2", "iPhone 3", "iPad 4", "iPad 5"});
  // Five rows are listed and two more counted, which makes the seven.
  s.moreDeviceCount = 2;
  s.openAtLoginAwaitsApproval = true;
  s.isUpdaterConfigured = false;
  s.canCheckForUpdates = false;
  return content(context, s, "menu.sevenDevices");
}

}  // namespace tandrel::ui
