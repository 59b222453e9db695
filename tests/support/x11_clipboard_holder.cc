/*
 * Plays a second application that owns the clipboard, so that a test can paste from an owner that
 * is slow, silent or sends in pieces. The constructor makes a window, claims the selection and
 * then starts the thread. There serve() picks out the selection requests and answer() replies to
 * each, going on to sendIncrementally() for a value larger than one piece. Events are read on that
 * thread alone, by serve() or, during a transfer in pieces, by awaitDeletion().
 */
#include "support/x11_clipboard_holder.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace tandrel::testing {
namespace {

using Event = std::unique_ptr<xcb_generic_event_t, void (*)(void*)>;
// How long a requestor may take to delete one piece before the transfer is given up.
constexpr std::chrono::seconds kDeletionLimit{10};

std::uint32_t internAtom(xcb_connection_t* connection, const std::string& name) {
  // The 0 (only_if_exists) has the server create an atom that is not there yet, so XCB_NONE means
  // that the request failed.
  auto* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
  const std::uint32_t atom = reply ? reply->atom : XCB_NONE;
  std::free(reply);
  return atom;
}

// The next event, waiting at most `limit`; null when none came.
Event nextEvent(xcb_connection_t* connection, std::chrono::milliseconds limit) {
  // An event that xcb has already read into its queue no longer makes the descriptor readable, so
  // the queue is looked at before poll().
  if (auto* event = xcb_poll_for_event(connection)) return Event(event, std::free);
  pollfd entry{xcb_get_file_descriptor(connection), POLLIN, 0};
  ::poll(&entry, 1, static_cast<int>(limit.count()));
  return Event(xcb_poll_for_event(connection), std::free);
}

}  // namespace

X11ClipboardHolder::X11ClipboardHolder(const std::string& display, Options options) : options_(std::move(options)) {
  connection_ = xcb_connect(display.c_str(), nullptr);
  // Without a connection there is no thread and owns_ stays false.
  if (xcb_connection_has_error(connection_)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  window_ = xcb_generate_id(connection_);
  // The window is never mapped: a selection needs a window as its owner, but not a visible one.
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  // The atoms come before takeAgain(), which claims clipboard_, and before the thread, which
  // compares requests with the others.
  clipboard_ = internAtom(connection_, "CLIPBOARD");
  targets_ = internAtom(connection_, "TARGETS");
  incr_ = internAtom(connection_, "INCR");
  target_ = internAtom(connection_, options_.target);
  takeAgain();
  thread_ = std::thread([this] { serve(); });
}

X11ClipboardHolder::~X11ClipboardHolder() {
  // The thread sees the flag within about 20 ms while idle, but sleeps out a `delay` or
  // `pieceDelay` it has begun.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  // Closing the connection destroys the window, which gives the selection up.
  if (connection_) xcb_disconnect(connection_);
}

void X11ClipboardHolder::takeAgain() {
  xcb_set_selection_owner(connection_, window_, clipboard_, XCB_CURRENT_TIME);
  // A round trip: the server has handled the change, and told its
  // watchers, before this returns.
  auto* owner =
      xcb_get_selection_owner_reply(connection_, xcb_get_selection_owner(connection_, clipboard_), nullptr);
  owns_ = owner && owner->owner == window_;
  std::free(owner);
}

void X11ClipboardHolder::serve() {
  while (!stopping_ && xcb_connection_has_error(connection_) == 0) {
    auto event = nextEvent(connection_, std::chrono::milliseconds(20));
    // The top bit of response_type only marks events that another client sent, so it is masked
    // off.
    if (!event || (event->response_type & 0x7f) != XCB_SELECTION_REQUEST) continue;
    const auto& request = *reinterpret_cast<const xcb_selection_request_event_t*>(event.get());
    ++requests_;
    // With no reply at all the requestor is left waiting, as with an application that hangs.
    if (!options_.answers) continue;
    std::this_thread::sleep_for(options_.delay);
    answer(request.requestor, request.target, request.property, request.time);
  }
}

void X11ClipboardHolder::answer(std::uint32_t requestor, std::uint32_t target, std::uint32_t property,
                                std::uint32_t time) {
  bool converted = true;
  // With a pieceSize of 4, a value of 10 bytes goes in pieces and one of 4 bytes goes whole.
  const bool incremental = options_.pieceSize != 0 && options_.value.size() > options_.pieceSize;
  if (target == targets_) {
    const std::uint32_t offered[] = {targets_, target_};
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, XCB_ATOM_ATOM, 32, 2, offered);
  } else if (target == target_ && incremental) {
    // Property events on the requestor's window are selected before the INCR property is written;
    // otherwise its deletion, which starts the transfer, could be missed.
    const std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_change_window_attributes(connection_, requestor, XCB_CW_EVENT_MASK, &events);
    // An INCR property carries the size of the value in place of the value.
    const auto size = static_cast<std::uint32_t>(options_.value.size());
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, incr_, 32, 1, &size);
  } else if (target == target_) {
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, target_, 8,
                        static_cast<std::uint32_t>(options_.value.size()), options_.value.data());
  } else {
    converted = false;
  }
  xcb_selection_notify_event_t notify{};
  notify.response_type = XCB_SELECTION_NOTIFY;
  notify.time = time;
  notify.requestor = requestor;
  notify.selection = clipboard_;
  notify.target = target;
  // A notify without a property tells the requestor that the conversion was refused.
  notify.property = converted ? property : XCB_NONE;
  xcb_send_event(connection_, 0, requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&notify));
  xcb_flush(connection_);
  // Must follow the notify: only then does the requestor know to delete the INCR property, which
  // the first wait is for.
  if (converted && target == target_ && incremental) sendIncrementally(requestor, property);
}

void X11ClipboardHolder::sendIncrementally(std::uint32_t requestor, std::uint32_t property) {
  // Each piece goes once the requestor has deleted the one before; an
  // empty piece ends the value.
  std::size_t sent = 0;
  for (;;) {
    if (!awaitDeletion(requestor, property)) return;
    std::this_thread::sleep_for(options_.pieceDelay);
    // 10 bytes with a pieceSize of 4 go as 4, 4, 2 and then 0, the empty piece that ends the loop.
    const std::size_t length = std::min(options_.pieceSize, options_.value.size() - sent);
    xcb_change_property(connection_, XCB_PROP_MODE_REPLACE, requestor, property, target_, 8,
                        static_cast<std::uint32_t>(length), options_.value.data() + sent);
    xcb_flush(connection_);
    if (length == 0) return;
    sent += length;
  }
}

bool X11ClipboardHolder::awaitDeletion(std::uint32_t requestor, std::uint32_t property) {
  const auto deadline = std::chrono::steady_clock::now() + kDeletionLimit;
  while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
    auto event = nextEvent(connection_, std::chrono::milliseconds(20));
    if (!event || (event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) continue;
    const auto& notify = *reinterpret_cast<const xcb_property_notify_event_t*>(event.get());
    // Writing a piece raises a PropertyNotify too, with the state "new value", so the state has to
    // be checked as well as the window and the atom.
    if (notify.window == requestor && notify.atom == property && notify.state == XCB_PROPERTY_DELETE) return true;
  }
  return false;
}

}  // namespace tandrel::testing
