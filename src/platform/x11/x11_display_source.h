#pragma once

#include <memory>

#include "capture/display_source.h"
#include "platform/x11/xcb_connection.h"

namespace tandrel::platform::x11 {

// Monitors from RandR 1.5, the focused window from EWMH or the input focus.
// Queries use `connection` (shared with other services); change
// notifications arrive on a connection and thread of the source's own, so
// no other service's events are taken. The handler runs under a lock that
// setChangeHandler also takes, so it must not set the handler itself.
// Null when the server lacks RandR 1.5 or the event connection cannot be
// opened.
std::unique_ptr<capture::DisplaySource> makeX11DisplaySource(std::shared_ptr<XcbConnection> connection);

}  // namespace tandrel::platform::x11
