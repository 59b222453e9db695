/*
 * Turns a display name into an owned X connection plus the screen that name selects.
 * XcbConnection::open does the steps that can fail and hands out an object only once both are
 * valid, so the other methods use the pointers unchecked. A connection can still break later,
 * which hasFailed reports.
 */
#include "platform/x11/xcb_connection.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <string>

namespace tandrel::platform::x11 {
namespace {

std::string connectionErrorText(int code) {
  switch (code) {
    case XCB_CONN_ERROR:
      return "the connection failed";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED:
      return "an extension is not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
      return "out of memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED:
      return "a request was too long";
    case XCB_CONN_CLOSED_PARSE_ERR:
      return "the display name could not be parsed";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
      return "the display has no such screen";
    default:
      return "error " + std::to_string(code);
  }
}

}  // namespace

base::Expected<std::shared_ptr<XcbConnection>, std::string> XcbConnection::open(const std::string& displayName) {
  std::string name = displayName;
  if (name.empty()) {
    const char* fromEnvironment = std::getenv("DISPLAY");
    if (fromEnvironment == nullptr || *fromEnvironment == '\0') {
      return base::unexpected(std::string("No X display is set (DISPLAY is empty)."));
    }
    name = fromEnvironment;
  }
  int screenNumber = 0;
  // XCB returns a connection object even on failure, so the error has to be queried and that
  // object still disconnected.
  xcb_connection_t* connection = xcb_connect(name.c_str(), &screenNumber);
  if (const int code = xcb_connection_has_error(connection); code != 0) {
    xcb_disconnect(connection);
    return base::unexpected("Cannot open the X display " + name + ": " + connectionErrorText(code) + ".");
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // A name ending in .1 gives screenNumber 1 and one step; with too few screens the walk ends at
  // rem 0.
  for (int index = 0; index < screenNumber && screens.rem > 0; ++index) xcb_screen_next(&screens);
  if (screens.rem == 0 || screens.data == nullptr) {
    xcb_disconnect(connection);
    return base::unexpected("Cannot open the X display " + name + ": it has no screen " +
                            std::to_string(screenNumber) + ".");
  }
  // make_shared cannot reach the private constructor. The resolved name is stored, so
  // displayName() can open a second connection even when DISPLAY supplied it.
  return std::shared_ptr<XcbConnection>(new XcbConnection(connection, screens.data, name));
}

XcbConnection::XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName)
    : connection_(connection), screen_(screen), displayName_(std::move(displayName)) {}

// screen_ points into setup data the connection owns, so it becomes invalid here too.
XcbConnection::~XcbConnection() { xcb_disconnect(connection_); }

std::uint32_t XcbConnection::root() const { return screen_->root; }

bool XcbConnection::hasFailed() const { return xcb_connection_has_error(connection_) != 0; }

// Costs a round trip; a broken connection yields no reply and reads as absent.
bool XcbConnection::hasExtension(std::string_view name) const {
  const auto cookie = xcb_query_extension(connection_, static_cast<std::uint16_t>(name.size()), name.data());
  xcb_query_extension_reply_t* reply = xcb_query_extension_reply(connection_, cookie, nullptr);
  const bool present = reply != nullptr && reply->present != 0;
  std::free(reply);
  return present;
}

}  // namespace tandrel::platform::x11
