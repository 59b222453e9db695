#include "platform/xkb/xkb_layout_observer.h"

#include <xcb/xcb.h>
// xcb/xkb.h names a field "explicit", which C++ reserves.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"

namespace tandrel::platform::xkb {
namespace {

constexpr base::Logger kLog("keyboard-layout");

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

// The part of every XKB event that says which one it is.
struct XkbAnyEvent {
  std::uint8_t responseType;
  std::uint8_t xkbType;
};

}  // namespace

base::Expected<std::unique_ptr<XkbLayoutObserver>, std::string> XkbLayoutObserver::create(
    const std::string& displayName, std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache) {
  auto connection = x11::XcbConnection::open(displayName);
  if (!connection) return base::unexpected(connection.error());
  std::uint8_t firstEvent = 0;
  if (!xkb_x11_setup_xkb_extension((*connection)->get(), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                   nullptr, &firstEvent, nullptr)) {
    return base::unexpected("The X display " + (*connection)->displayName() + " has no XKB extension.");
  }
  const std::int32_t deviceID = xkb_x11_get_core_keyboard_device_id((*connection)->get());
  if (deviceID < 0) return base::unexpected(std::string("The X display has no core keyboard."));
  return std::unique_ptr<XkbLayoutObserver>(
      new XkbLayoutObserver(std::move(*connection), deviceID, firstEvent, std::move(cache)));
}

XkbLayoutObserver::XkbLayoutObserver(std::shared_ptr<x11::XcbConnection> connection, std::int32_t deviceID,
                                     std::uint8_t firstEvent,
                                     std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache)
    : connection_(std::move(connection)), deviceID_(deviceID), firstEvent_(firstEvent), cache_(std::move(cache)) {}

XkbLayoutObserver::~XkbLayoutObserver() {
  if (!thread_.joinable()) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = wakeWindow_;
  message.type = XCB_ATOM_NONE;
  xcb_send_event(connection_->get(), 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  xcb_flush(connection_->get());
  thread_.join();
}

void XkbLayoutObserver::observeInputSourceChanges() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
  }
  xcb_connection_t* c = connection_->get();
  wakeWindow_ = xcb_generate_id(c);
  xcb_create_window(c, 0, wakeWindow_, connection_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY |
                               XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  const std::uint16_t maps = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                             XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                             XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
  details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
  xcb_xkb_select_events_aux(c, static_cast<xcb_xkb_device_spec_t>(deviceID_), events, 0, 0, maps, maps, &details);
  // Selected before the first read, so no change between them is missed.
  reloadKeymap();
  thread_ = std::thread([this] { run(); });
}

std::shared_ptr<const XkbKeyboardLayout> XkbLayoutObserver::currentLayout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

std::uint64_t XkbLayoutObserver::rebuildCount() const {
  std::lock_guard lock(mutex_);
  return rebuilds_;
}

void XkbLayoutObserver::reloadKeymap() {
  std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return;
  xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context.get(), connection_->get(), deviceID_,
                                                      XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    kLog.error("Cannot read the keyboard map from the X server; the layout tables are empty");
    cache_->rebuild(nullptr);
    publish(nullptr);
    return;
  }
  std::uint32_t group = 0;
  if (xkb_state* state = xkb_x11_state_new_from_device(keymap, connection_->get(), deviceID_)) {
    group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_state_unref(state);
  }
  auto layout = XkbKeyboardLayout::fromKeymap(keymap, group);
  xkb_keymap_unref(keymap);
  cache_->rebuild(layout.get());
  publish(std::move(layout));
}

void XkbLayoutObserver::switchGroup(std::uint32_t group) {
  auto current = currentLayout();
  if (!current) {
    reloadKeymap();
    return;
  }
  if (current->group() == group) return;
  auto layout = XkbKeyboardLayout::fromKeymap(current->keymap(), group);
  cache_->rebuild(layout.get());
  publish(std::move(layout));
}

void XkbLayoutObserver::publish(std::shared_ptr<XkbKeyboardLayout> layout) {
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
  ++rebuilds_;
}

void XkbLayoutObserver::run() {
  xcb_connection_t* c = connection_->get();
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    const std::uint8_t type = event->response_type & 0x7F;
    if (type == XCB_CLIENT_MESSAGE) {
      std::free(event);
      return;
    }
    if (type == firstEvent_) {
      XkbAnyEvent any{};
      std::memcpy(&any, event, sizeof any);
      switch (any.xkbType) {
        case XCB_XKB_NEW_KEYBOARD_NOTIFY:
        case XCB_XKB_MAP_NOTIFY:
          reloadKeymap();
          break;
        case XCB_XKB_STATE_NOTIFY: {
          xcb_xkb_state_notify_event_t state{};
          std::memcpy(&state, event, sizeof state);
          switchGroup(state.group);
          break;
        }
        default:
          break;
      }
    }
    std::free(event);
  }
  kLog.error("The X connection of the keyboard-layout observer broke; the layout tables stay as they are");
}

}  // namespace tandrel::platform::xkb
