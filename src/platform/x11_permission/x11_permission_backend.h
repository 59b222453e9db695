#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "app/companion_permission_backend.h"

namespace tandrel::platform::x11 {

class XcbConnection;

// How long one permission check waits for the X server's replies.
inline constexpr std::chrono::milliseconds kPermissionReplyDeadline{500};

// The permissions on X11. Screen capture is granted when the display answers
// a 1x1 GetImage of the root window; Accessibility when XTest answers. Each
// request is awaited with a deadline, so a dead or stopped server gives
// "required", never a hang. A refresh costs one round trip: XTest, once it
// answered on a connection, is asked again only when the screen capture
// check just before found no live server. In a Wayland session
// (XDG_SESSION_TYPE=wayland) both are required and the reason logged once.
// Each required one reports its blocker: the Wayland session, no X display
// answering, or (input) no XTEST. `probe` answers for a new process (see screen_recording_probe.h).

// Over the app's shared connection.
std::shared_ptr<app::CompanionPermissionBackend> makeX11PermissionBackend(
    std::shared_ptr<XcbConnection> connection, std::function<bool()> probe,
    std::chrono::milliseconds deadline = kPermissionReplyDeadline);

// Opens `displayName` (empty: $DISPLAY) at the first check and keeps the
// connection until it fails; the next check opens it again. Opening is
// bounded by the same deadline: an open still waiting for a stopped server
// gives "required", and a later check takes its result.
std::shared_ptr<app::CompanionPermissionBackend> makeX11PermissionBackendOpening(
    std::string displayName, std::function<bool()> probe,
    std::chrono::milliseconds deadline = kPermissionReplyDeadline);

// The check a process started in probe mode runs: $DISPLAY opens and its
// root window answers a 1x1 GetImage, each within `deadline`; false in a
// Wayland session.
bool checkScreenCaptureAccess(std::chrono::milliseconds deadline = kPermissionReplyDeadline);

}  // namespace tandrel::platform::x11
