#pragma once

#include <optional>

struct xcb_connection_t;

namespace tandrel::platform::x11 {

// The desktop's double-click interval in seconds, from the XSETTINGS
// manager of screen `screen` ("Net/DoubleClickTime", in milliseconds); none
// when no manager runs or it does not announce one.
std::optional<double> xsettingsDoubleClickInterval(xcb_connection_t* connection, int screen);

}  // namespace tandrel::platform::x11
