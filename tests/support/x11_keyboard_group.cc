/*
 * Opens a short-lived connection of its own, sends one checked XKB lock request and reports
 * whether it went through.
 */
#include "support/x11_keyboard_group.h"

#include <cstdlib>

#include "platform/xkb/xcb_xkb.h"

namespace tandrel::testing {

bool lockKeyboardGroup(const std::string& display, std::uint8_t group) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  // The server refuses other XKB requests until the client has negotiated the extension.
  std::free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  xcb_generic_error_t* error =
      xcb_request_check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0));
  const bool ok = error == nullptr && xcb_connection_has_error(c) == 0;
  std::free(error);
  xcb_disconnect(c);
  return ok;
}

}  // namespace tandrel::testing
