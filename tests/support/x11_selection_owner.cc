/*
 * Claims a selection for an unmapped input-only window and then asks the server who holds it, so
 * the result rests on the server's answer and not on having sent the request.
 */
#include "support/x11_selection_owner.h"

#include <xcb/xcb.h>

#include <cstdlib>

namespace tandrel::testing {

X11SelectionOwner::X11SelectionOwner(const std::string& display, const std::string& selection) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  // xcb_connect returns a non-null object even when it fails, so the destructor still has a
  // connection to release, and owns_ stays false.
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  const xcb_window_t window = xcb_generate_id(connection_);
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // The 0 makes the server create the atom if no client has interned that name yet.
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection_,
      xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(selection.size()), selection.c_str()), nullptr);
  if (!atom) return;
  xcb_set_selection_owner(connection_, window, atom->atom, XCB_CURRENT_TIME);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, atom->atom), nullptr);
  owns_ = owner && owner->owner == window;
  std::free(owner);
  std::free(atom);
}

X11SelectionOwner::~X11SelectionOwner() {
  // Closing the connection destroys the window, which gives the selection up.
  if (connection_) xcb_disconnect(connection_);
}

}  // namespace tandrel::testing
