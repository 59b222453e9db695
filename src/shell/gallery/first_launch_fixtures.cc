/*
 * Builds the first-launch content and the pairing QR window in fixed states for the gallery. Each
 * first-launch builder fills a snapshot, often starting from one with both permissions granted,
 * and passes it to a shared helper that creates the widget, names it and sets its width. Times
 * come from the context's clock, which stands still, so a countdown does not move while the widget
 * is shown.
 */
#include "shell/gallery/first_launch_fixtures.h"

#include <chrono>

#include "app/companion_first_launch_snapshot.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "ui/first_launch/first_launch_content.h"
#include "ui/first_launch/first_launch_window.h"
#include "ui/pairing_qr/pairing_qr_window.h"

namespace tandrel::ui {
namespace {

using app::CompanionPermissionState;
using Pairing = app::FirstLaunchSnapshot::Pairing;
using Kind = Pairing::Kind;

constexpr const char* kCode = "987654";

// The code the gallery's link carries, five minutes less one second to go
// on the fixed clock.
app::FirstLaunchCode galleryCode(const GalleryContext& context) {
  return {kCode, context.now + std::chrono::seconds(299)};
}

// Copies the time into the closure, so it does not refer to the context after this returns.
PairingQRExpiry::Now fixedClock(const GalleryContext& context) {
  return [now = context.now] { return now; };
}

app::FirstLaunchSnapshot permissionsGranted(Pairing pairing) {
  app::FirstLaunchSnapshot snapshot;
  snapshot.screenRecording = CompanionPermissionState::granted;
  snapshot.accessibility = CompanionPermissionState::granted;
  snapshot.pairing = std::move(pairing);
  return snapshot;
}

std::unique_ptr<QWidget> content(const GalleryContext& context, const app::FirstLaunchSnapshot& snapshot,
                                 const char* name) {
  // The actions are left at their defaults, with nothing of the gallery's attached. The opener is
  // dereferenced, so the context must carry one.
  auto widget = std::make_unique<FirstLaunchContent>(snapshot, app::FirstLaunchActions{}, *context.opener,
                                                     fixedClock(context));
  widget->setObjectName(name);
  // Has Qt fill the palette's background even when the widget is not a top-level window.
  widget->setAutoFillBackground(true);
  widget->setFixedWidth(kFirstLaunchWidth);
  return widget;
}

}  // namespace

// Passes a snapshot with no field set, so this state follows the snapshot's defaults.
std::unique_ptr<QWidget> firstLaunchBothRequired(const GalleryContext& context) {
  return content(context, app::FirstLaunchSnapshot{}, "firstLaunch.bothRequired");
}

std::unique_ptr<QWidget> firstLaunchAccessibilityPending(const GalleryContext& context) {
  app::FirstLaunchSnapshot snapshot;
  snapshot.screenRecording = CompanionPermissionState::granted;
  // Only screen recording is granted; accessibility keeps its default and is marked as the one
  // being waited for.
  snapshot.pendingPermission = app::CompanionPrivacyPane::accessibility;
  return content(context, snapshot, "firstLaunch.accessibilityPending");
}

// Nothing in the session can grant either: each step says why from the start.
std::unique_ptr<QWidget> firstLaunchWayland(const GalleryContext& context) {
  app::FirstLaunchSnapshot snapshot;
  snapshot.screenRecordingBlocker = app::CompanionPermissionBlocker::waylandSession;
  snapshot.accessibilityBlocker = app::CompanionPermissionBlocker::waylandSession;
  return content(context, snapshot, "firstLaunch.wayland");
}

std::unique_ptr<QWidget> firstLaunchCodeHidden(const GalleryContext& context) {
  return content(context, permissionsGranted(Pairing::of(Kind::codeHidden)), "firstLaunch.codeHidden");
}

std::unique_ptr<QWidget> firstLaunchCode(const GalleryContext& context) {
  return content(context, permissionsGranted(Pairing::showing(galleryCode(context))), "firstLaunch.code");
}

std::unique_ptr<QWidget> firstLaunchQR(const GalleryContext& context) {
  auto image = platform::makePairingQRImage(context.qrLink);
  // When no image can be made the fixture still returns a widget, under the same name but in the
  // loading state, so the gallery entry does not come back null.
  if (!image) return content(context, permissionsGranted(Pairing::of(Kind::codeLoading)), "firstLaunch.qr");
  return content(context, permissionsGranted(Pairing::qr(galleryCode(context), std::move(*image))),
                 "firstLaunch.qr");
}

std::unique_ptr<QWidget> firstLaunchTailscaleRequired(const GalleryContext& context) {
  return content(context, permissionsGranted(Pairing::of(Kind::tailscaleRequired)), "firstLaunch.tailscaleRequired");
}

std::unique_ptr<QWidget> firstLaunchRestarting(const GalleryContext& context) {
  return content(context, permissionsGranted(Pairing::of(Kind::restarting)), "firstLaunch.restarting");
}

std::unique_ptr<QWidget> firstLaunchPairingError(const GalleryContext& context) {
  app::FirstLaunchSnapshot snapshot = permissionsGranted(Pairing::showing(galleryCode(context)));
  // Written out, not formatted: the lock date would follow the machine's zone.
  snapshot.pairingError = "Too many incorrect codes. Try again after Jan 5, 2027, 3:40 PM.";
  // The one state here that sets the login choice instead of leaving its default.
  snapshot.opensAtLogin = false;
  return content(context, snapshot, "firstLaunch.pairingError");
}

std::unique_ptr<QWidget> pairingQRWindow(const GalleryContext& context) {
  app::CompanionPairingQRContent qr;
  qr.link = context.qrLink;
  qr.verificationCode = kCode;
  // 299 seconds is 4 minutes 59, the same expiry as the first-launch code; the fixed clock keeps
  // it there.
  qr.expiresAt = context.now + std::chrono::seconds(299);
  // Stays a null image when no code can be made or the PNG cannot be decoded; the window is built
  // either way.
  QImage image;
  if (auto png = platform::makePairingQRImage(context.qrLink))
    image = QImage::fromData(png->png.data(), static_cast<int>(png->png.size()), "PNG");
  auto window = std::make_unique<PairingQRWindow>(qr, std::move(image), fixedClock(context));
  window->setAutoFillBackground(true);
  return window;
}

}  // namespace tandrel::ui
