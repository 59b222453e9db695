/*
 * Asks the X server, over the connection Qt already holds, to report new owners of the tray
 * selections, and runs a callback when one appears. The constructor resolves one selection atom
 * per screen, then installs the object as a native event filter and subscribes; the filter matches
 * incoming events against that list, and the destructor undoes both. Leaving the constructor early
 * keeps `connection_` null, which the destructor tests before undoing anything.
 */
#include "ui/menu/tray_host_watch.h"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QCoreApplication>
#include <QGuiApplication>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace tandrel::ui {

TrayHostWatch::TrayHostWatch(std::function<void()> ownerChanged) : ownerChanged_(std::move(ownerChanged)) {
  auto* x11 = qApp ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
  if (!connection) return;
  // This reply belongs to xcb's cache and must not be freed, unlike the replies below.
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (!xfixes || !xfixes->present) return;
  // Selection events need the version agreed on this connection; asking
  // again after Qt did is harmless.
  std::free(xcb_xfixes_query_version_reply(connection, xcb_xfixes_query_version(connection, 5, 0), nullptr));
  // Every screen's tray: which one Qt docks on is its own business, and
  // its answer is asked once a host appears.
  std::vector<xcb_intern_atom_cookie_t> cookies;
  std::vector<xcb_window_t> roots;
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  // All requests go out before the first reply is awaited, so the screens share one round trip.
  // The 0 for only-if-exists creates a missing atom, so a selection can be watched before any host
  // has named it.
  for (int index = 0; screens.rem > 0; xcb_screen_next(&screens), ++index) {
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(index);
    cookies.push_back(xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()));
    roots.push_back(screens.data->root);
  }
  for (std::size_t index = 0; index < cookies.size(); ++index) {
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(connection, cookies[index], nullptr);
    if (atom) trays_.push_back({roots[index], atom->atom});
    std::free(atom);
  }
  if (trays_.empty()) return;
  connection_ = connection;
  // The server assigns extension event codes at run time, hence base plus offset.
  notifyEvent_ = static_cast<std::uint8_t>(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
  qApp->installNativeEventFilter(this);
  for (const Tray& tray : trays_) {
    xcb_xfixes_select_selection_input(connection_, tray.root, tray.selection,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
  }
  // These requests have no reply to wait for, so they could otherwise sit in xcb's buffer.
  xcb_flush(connection_);
}

TrayHostWatch::~TrayHostWatch() {
  // Qt's connection ends with the application.
  if (!connection_ || !qApp) return;
  qApp->removeNativeEventFilter(this);
  for (const Tray& tray : trays_) xcb_xfixes_select_selection_input(connection_, tray.root, tray.selection, 0);
  xcb_flush(connection_);
}

bool TrayHostWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) {
  if (eventType != "xcb_generic_event_t") return false;
  const auto* event = static_cast<const xcb_generic_event_t*>(message);
  // The top bit marks events sent by another client: 0xD7 and 0x57 are the same type.
  if ((event->response_type & 0x7F) != notifyEvent_) return false;
  const auto* notify = static_cast<const xcb_xfixes_selection_notify_event_t*>(message);
  const bool ours = std::any_of(trays_.begin(), trays_.end(),
                                [&](const Tray& tray) { return tray.selection == notify->selection; });
  // An owner of none means the host left; only an arrival counts.
  if (ours && notify->owner != XCB_NONE) ownerChanged_();
  return false;  // Qt may watch selections too
}

}  // namespace tandrel::ui
