#pragma once

#include <string>

struct xcb_connection_t;

namespace tandrel::testing {

// A client of its own that owns an X selection while it lives, as a tray
// host owns _NET_SYSTEM_TRAY_S0, without being one.
class X11SelectionOwner {
 public:
  X11SelectionOwner(const std::string& display, const std::string& selection);
  ~X11SelectionOwner();
  X11SelectionOwner(const X11SelectionOwner&) = delete;
  X11SelectionOwner& operator=(const X11SelectionOwner&) = delete;

  // Whether the server names our window as the owner.
  bool owns() const { return owns_; }

 private:
  xcb_connection_t* connection_ = nullptr;
  bool owns_ = false;
};

}  // namespace tandrel::testing
