#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/expected.h"

struct xcb_connection_t;
struct xcb_screen_t;

namespace tandrel::platform::x11 {

// One connection to an X server, closed when the last owner lets go.
// XCB connections are thread-safe; each service may share one or open its
// own.
class XcbConnection {
 public:
  // Opens `displayName` (empty: $DISPLAY). The error text names the display
  // and why it could not be opened.
  static base::Expected<std::shared_ptr<XcbConnection>, std::string> open(const std::string& displayName);

  XcbConnection(const XcbConnection&) = delete;
  XcbConnection& operator=(const XcbConnection&) = delete;
  ~XcbConnection();

  xcb_connection_t* get() const { return connection_; }
  xcb_screen_t* screen() const { return screen_; }
  std::uint32_t root() const;
  const std::string& displayName() const { return displayName_; }
  // True when the connection broke (server gone, protocol error).
  bool hasFailed() const;
  // Whether the server offers the extension of that name.
  bool hasExtension(std::string_view name) const;

 private:
  XcbConnection(xcb_connection_t* connection, xcb_screen_t* screen, std::string displayName);

  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  std::string displayName_;
};

}  // namespace tandrel::platform::x11
