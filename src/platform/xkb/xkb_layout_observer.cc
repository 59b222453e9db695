/*
 * Keeps the layout tables in step with the X server's keyboard. Observing starts with event
 * selection and a first read on the caller's thread; after that a single thread waits for events
 * and either reads the keymap again or, on a group switch, reuses the one it has. Both paths make
 * an immutable layout, rebuild the cache from it and then publish it under the mutex for other
 * threads. A textual signature of the keymap filters out announcements that change nothing, and
 * keys borrowed for typing text are left out of both the signature and the tables.
 */
#include "platform/xkb/xkb_layout_observer.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "base/log.h"
#include "platform/xkb/xcb_xkb.h"
#include "platform/xkb/xkb_events.h"

namespace tandrel::platform::xkb {
namespace {

constexpr base::Logger kLog("keyboard-layout");

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

}  // namespace

base::Expected<std::unique_ptr<XkbLayoutObserver>, std::string> XkbLayoutObserver::create(
    const std::string& displayName, std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache,
    std::shared_ptr<const TextKeyRemaps> textKeys) {
  auto connection = x11::XcbConnection::open(displayName);
  if (!connection) return base::unexpected(connection.error());
  std::uint8_t firstEvent = 0;
  // The extension must be set up on this connection before any other XKB request. It also yields
  // the event base that run() compares against.
  if (!xkb_x11_setup_xkb_extension((*connection)->get(), XKB_X11_MIN_MAJOR_XKB_VERSION,
                                   XKB_X11_MIN_MINOR_XKB_VERSION, XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr,
                                   nullptr, &firstEvent, nullptr)) {
    return base::unexpected("The X display " + (*connection)->displayName() + " has no XKB extension.");
  }
  const std::int32_t deviceID = xkb_x11_get_core_keyboard_device_id((*connection)->get());
  if (deviceID < 0) return base::unexpected(std::string("The X display has no core keyboard."));
  return std::unique_ptr<XkbLayoutObserver>(
      new XkbLayoutObserver(std::move(*connection), deviceID, firstEvent, std::move(cache), std::move(textKeys)));
}

XkbLayoutObserver::XkbLayoutObserver(std::shared_ptr<x11::XcbConnection> connection, std::int32_t deviceID,
                                     std::uint8_t firstEvent,
                                     std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache,
                                     std::shared_ptr<const TextKeyRemaps> textKeys)
    : connection_(std::move(connection)),
      deviceID_(deviceID),
      firstEvent_(firstEvent),
      cache_(std::move(cache)),
      textKeys_(std::move(textKeys)) {}

XkbLayoutObserver::~XkbLayoutObserver() {
  // Without a thread, observing never got under way and there is no window to send to.
  if (!thread_.joinable()) return;
  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = wakeWindow_;
  message.type = XCB_ATOM_NONE;
  // With an empty event mask the server delivers the message to the client that created the
  // window, which is this connection, so the blocked thread wakes up.
  xcb_send_event(connection_->get(), 0, wakeWindow_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
  // Without the flush the message could stay in the output buffer and the join would wait forever.
  xcb_flush(connection_->get());
  thread_.join();
}

void XkbLayoutObserver::observeInputSourceChanges() {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    // Set before the work is done, so a second caller may return while the first is still building
    // the tables.
    started_ = true;
  }
  xcb_connection_t* c = connection_->get();
  wakeWindow_ = xcb_generate_id(c);
  // The window is input-only and never mapped; it serves only as an address for the wake-up
  // message.
  xcb_create_window(c, 0, wakeWindow_, connection_->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  selectKeymapEvents(c, deviceID_, true);
  // Selected before the first read, so no change between them is missed.
  reloadKeymap();
  // Started last: the first read above and this thread both use signature_, which has no lock, and
  // starting the thread afterwards keeps them apart.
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
    // The cache, the signature and the published layout are emptied together. With no current
    // layout, the next reload cannot be skipped as unchanged, and a group switch reads the keymap
    // again.
    cache_->rebuild(nullptr);
    signature_.clear();
    publish(nullptr);
    return;
  }
  // Group 0 stands if the server's state cannot be read.
  std::uint32_t group = 0;
  if (xkb_state* state = xkb_x11_state_new_from_device(keymap, connection_->get(), deviceID_)) {
    // The effective group combines the base, latched and locked groups, so it is the one keys
    // really type in.
    group = xkb_state_serialize_layout(state, XKB_STATE_LAYOUT_EFFECTIVE);
    xkb_state_unref(state);
  }
  // A new keyboard is announced also when XTest's device takes over from
  // another with the same keymap; only a keymap that types otherwise counts.
  std::string signature = signatureOf(keymap, group);
  // The signature alone is not enough: a layout must also be published for the skip to be right.
  if (auto current = currentLayout(); current && signature == signature_) {
    xkb_keymap_unref(keymap);
    return;
  }
  signature_ = std::move(signature);
  auto layout = layoutOf(keymap, group);
  xkb_keymap_unref(keymap);
  // The cache goes first, so whoever sees rebuildCount rise finds that the cache's rebuild has
  // already returned.
  cache_->rebuild(layout.get());
  publish(std::move(layout));
}

// What every key gives at every level of every group, and the groups'
// names; a text key holding what the backend put on it gives nothing, as
// before the backend took it.
std::string XkbLayoutObserver::signatureOf(xkb_keymap* keymap, std::uint32_t group) const {
  const auto remaps = textKeys_ ? textKeys_->remaps() : std::map<std::uint32_t, std::uint32_t>{};
  // The group leads the string, so the same keymap read with another group compares as different.
  std::string signature = std::to_string(group) + ";";
  for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts(keymap); ++layout) {
    const char* name = xkb_keymap_layout_get_name(keymap, layout);
    signature += std::string(name ? name : "") + ";";
  }
  for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
    // The key is skipped only while its base level in group 0 holds exactly the keysym that was
    // put on it. If a new keymap gives it something else, it is recorded like the rest.
    if (const auto remap = remaps.find(key); remap != remaps.end()) {
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, key, 0, 0, &syms);
      if (count == 1 && syms[0] == remap->second) continue;
    }
    // Commas end keysyms and bars end levels, so symbols cannot slide from one level to the next
    // unnoticed. Key 38 with "a" and "A" in one group becomes "38=97,|65,|".
    std::string levels;
    for (xkb_layout_index_t layout = 0; layout < xkb_keymap_num_layouts_for_key(keymap, key); ++layout) {
      for (xkb_level_index_t level = 0; level < xkb_keymap_num_levels_for_key(keymap, key, layout); ++level) {
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, level, &syms);
        for (int i = 0; i < count; ++i) levels += std::to_string(syms[i]) + ",";
        levels += "|";
      }
    }
    // Keys without levels leave no trace, which makes a skipped text key look the same as one that
    // was never given symbols.
    if (!levels.empty()) signature += std::to_string(key) + "=" + levels + "\n";
  }
  return signature;
}

void XkbLayoutObserver::switchGroup(std::uint32_t group) {
  // This shared pointer keeps the old layout, and with it the keymap, alive until the new layout
  // holds its own reference.
  auto current = currentLayout();
  if (!current) {
    reloadKeymap();
    return;
  }
  if (current->group() == group) return;
  // A group switch leaves the keymap as it was, so no round trip to the server is needed. The
  // withheld keys are worked out afresh.
  auto layout = layoutOf(current->keymap(), group);
  cache_->rebuild(layout.get());
  publish(std::move(layout));
}

// A text key still holding what the backend put on it types nothing in the
// tables; one the new keymap gave symbols of its own is the layout's again.
std::shared_ptr<XkbKeyboardLayout> XkbLayoutObserver::layoutOf(xkb_keymap* keymap, std::uint32_t group) const {
  std::set<std::uint32_t> withheld;
  if (textKeys_) {
    for (const auto& [keycode, keysym] : textKeys_->remaps()) {
      const xkb_keysym_t* syms = nullptr;
      const int count = xkb_keymap_key_get_syms_by_level(keymap, keycode, 0, 0, &syms);
      // If the backend put the euro sign on a key and the keymap now shows "a" there, the key is
      // not withheld.
      if (count == 1 && syms[0] == keysym) withheld.insert(keycode);
    }
  }
  return XkbKeyboardLayout::fromKeymap(keymap, group, std::move(withheld));
}

void XkbLayoutObserver::publish(std::shared_ptr<XkbKeyboardLayout> layout) {
  // The pointer and the count change under one lock. A failed read, published as null, counts as a
  // rebuild too.
  std::lock_guard lock(mutex_);
  layout_ = std::move(layout);
  ++rebuilds_;
}

void XkbLayoutObserver::run() {
  xcb_connection_t* c = connection_->get();
  // Blocks until an event comes; null means the connection is broken and ends the loop.
  while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
    // The top bit marks events made by SendEvent. The wake-up message arrives as 33 + 128 = 161,
    // and the mask brings it back to 33, the ClientMessage type.
    const std::uint8_t type = event->response_type & 0x7F;
    // The message's content is not looked at: any ClientMessage on this connection ends the
    // thread.
    if (type == XCB_CLIENT_MESSAGE) {
      std::free(event);
      return;
    }
    if (type == firstEvent_) {
      switch (keymapChangeOf(event)) {
        case KeymapChange::keymap:
          reloadKeymap();
          break;
        case KeymapChange::keys:
          // The input backend's remaps of its text keys are no layout change.
          if (!textKeys_ || !namesOnlyKeys(event, [this](std::uint32_t key) { return textKeys_->isSpare(key); })) {
            reloadKeymap();
          }
          break;
        case KeymapChange::group: {
          xcb_xkb_state_notify_event_t state{};
          std::memcpy(&state, event, sizeof state);
          // The event carries the effective group, the same value reloadKeymap reads from the
          // state.
          switchGroup(state.group);
          break;
        }
        case KeymapChange::none:
          break;
      }
    }
    // xcb allocates each event with malloc and leaves it to the receiver to free.
    std::free(event);
  }
  kLog.error("The X connection of the keyboard-layout observer broke; the layout tables stay as they are");
}

}  // namespace tandrel::platform::xkb
