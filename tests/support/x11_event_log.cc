/*
 * Records the keys, buttons and, if asked, pointer motion that an X server delivers to a window
 * covering the screen, naming each key by the server's current keymap. The constructor sets up
 * XKB, loads the keymap, maps the window and takes the focus before it starts the reader thread.
 * From then on run() handles the events, while tests copy the records or wait on changed_. mutex_
 * guards the records, the layout name and the load count; keymap_ needs no lock, since the
 * constructor, the reader and the destructor use it one after another. After a failed setup
 * failure_ says why and no thread runs.
 */
#include "support/x11_event_log.h"

#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>
#include <sstream>
#include <utility>

#include "platform/xkb/xcb_xkb.h"

namespace tandrel::testing {

// Owns the three xkbcommon objects. Each pointer may be null after a failed load, and they are
// released in the reverse order of their making.
struct X11EventLog::Keymap {
  xkb_context* context = nullptr;
  xkb_keymap* keymap = nullptr;
  xkb_state* state = nullptr;
  ~Keymap() {
    if (state) xkb_state_unref(state);
    if (keymap) xkb_keymap_unref(keymap);
    if (context) xkb_context_unref(context);
  }
};

namespace {

// The state and root position every key, button and motion event carries.
template <class XEvent>
XInputRecord positioned(XInputRecord::Kind kind, const XEvent& event) {
  XInputRecord record;
  record.kind = kind;
  record.state = event.state;
  record.rootX = event.root_x;
  record.rootY = event.root_y;
  // The time at which this process read the event, not the server's timestamp.
  record.seenAt = std::chrono::steady_clock::now();
  return record;
}

}  // namespace

std::string describe(const XInputRecord& r) {
  // Indexed by the value of Kind, so the order here must stay that of the enum.
  static const char* const kinds[] = {"keyPress", "keyRelease", "buttonPress", "buttonRelease", "motion"};
  std::ostringstream out;
  // Back to decimal after the state, or the coordinates would print in hex: "buttonPress 1 state
  // 0x10 at 40,30".
  out << kinds[static_cast<int>(r.kind)] << " " << r.detail << " state 0x" << std::hex << r.state << std::dec;
  if (r.isKey()) out << " " << r.keysym << " \"" << r.text << "\"";
  else out << " at " << r.rootX << "," << r.rootY;
  return out.str();
}

X11EventLog::X11EventLog(const std::string& displayName, bool logMotion) {
  connection_ = xcb_connect(displayName.c_str(), nullptr);
  if (xcb_connection_has_error(connection_)) {
    failure_ = "cannot open " + displayName;
    return;
  }
  // xkbcommon needs this setup before its other X11 calls. It also fills in xkbEvent_, the event
  // code that run() recognises XKB events by.
  if (!xkb_x11_setup_xkb_extension(connection_, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent_, nullptr)) {
    failure_ = "no XKB";
    return;
  }
  device_ = xkb_x11_get_core_keyboard_device_id(connection_);
  const std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  const std::uint16_t maps = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  // `maps` is passed twice, first as the parts whose selection is to change and then as those to
  // turn on; the two fields of `details` work the same way.
  xcb_xkb_select_events_aux(connection_, static_cast<xcb_xkb_device_spec_t>(device_), events, 0, 0, maps, maps,
                            &details);
  reloadKeymap();

  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
  window_ = xcb_generate_id(connection_);
  const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
                             XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_EXPOSURE |
                             (logMotion ? XCB_EVENT_MASK_POINTER_MOTION : 0);
  // The values must follow the order of the mask bits: background pixel, override redirect, event
  // mask. Override redirect keeps a window manager from framing or moving the window.
  const std::uint32_t values[] = {screen->black_pixel, 1, mask};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, screen->width_in_pixels,
                    screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  xcb_map_window(connection_, window_);
  xcb_flush(connection_);
  // Viewable once exposed; only then can it take the focus.
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    const bool exposed = (event->response_type & 0x7F) == XCB_EXPOSE;
    std::free(event);
    if (exposed) break;
  }
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  // The reply itself is not needed. Waiting for it means the server has handled the focus change,
  // so keys injected after the constructor returns find the focus set.
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  reader_ = std::thread([this] { run(); });
}

// For a test in which another window has come on top or taken the focus; the round trip at the end
// means that both requests have been handled on return.
void X11EventLog::raiseAndFocus() {
  const std::uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(connection_, window_, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_set_input_focus(connection_, XCB_INPUT_FOCUS_POINTER_ROOT, window_, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

X11EventLog::~X11EventLog() {
  if (reader_.joinable()) {
    // The reader blocks in xcb_wait_for_event(), so a message to its own window wakes it. With an
    // empty event mask the server delivers that to the client that created the window. The join
    // comes before keymap_ and the connection go, as the reader uses both.
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window_;
    xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
    reader_.join();
  }
  keymap_.reset();
  if (connection_) xcb_disconnect(connection_);
}

// Runs in the constructor before the reader starts and on the reader after that. A load that fails
// still replaces the old keymap and is counted, with an empty layout name and no state.
void X11EventLog::reloadKeymap() {
  auto keymap = std::make_unique<Keymap>();
  keymap->context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  keymap->keymap = xkb_x11_keymap_new_from_device(keymap->context, connection_, device_, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap->keymap) keymap->state = xkb_state_new(keymap->keymap);
  const char* name = keymap->keymap ? xkb_keymap_layout_get_name(keymap->keymap, 0) : nullptr;
  // `name` points into the keymap, which lives on in keymap_ after the move, so it can still be
  // copied below.
  keymap_ = std::move(keymap);
  // Locked only now, so that the round trips of loading do not hold up tests that read the
  // records.
  std::lock_guard lock(mutex_);
  layoutName_ = name ? name : "";
  ++keymapLoads_;
  changed_.notify_all();
}

void X11EventLog::run() {
  const auto append = [this](XInputRecord record) {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
    changed_.notify_all();
  };
  while (xcb_generic_event_t* event = xcb_wait_for_event(connection_)) {
    const std::uint8_t type = event->response_type & 0x7F;
    // Any client message ends the loop; the destructor sends one for this purpose.
    if (type == XCB_CLIENT_MESSAGE) {
      std::free(event);
      return;
    }
    // All XKB events share one code, and both kinds selected in the constructor call for a new
    // keymap, so the subtype is not looked at.
    if (type == XCB_MAPPING_NOTIFY || (xkbEvent_ != 0 && type == xkbEvent_)) {
      reloadKeymap();
    } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
      // In xcb the release event is the same struct as the press, so one cast serves both.
      const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
      XInputRecord record =
          positioned(type == XCB_KEY_PRESS ? XInputRecord::Kind::keyPress : XInputRecord::Kind::keyRelease, *key);
      record.detail = key->detail;
      if (keymap_ && keymap_->state) {
        // The modifiers are the low 8 bits of the event's state and the layout group is bits 13
        // and 14: 0x2001 is Shift in group 1. Setting both from each event, rather than following
        // presses and releases, keeps the state right even if a modifier changed while another
        // window had the focus.
        xkb_state_update_mask(keymap_->state, key->state & 0xFF, 0, 0, 0, 0, (key->state >> 13) & 3);
        const xkb_keysym_t keysym = xkb_state_key_get_one_sym(keymap_->state, key->detail);
        char name[64];
        xkb_keysym_get_name(keysym, name, sizeof name);
        record.keysym = name;
        char text[16];
        // The returned size includes the closing zero: 2 for "a", 0 for a key without text such as
        // Shift, whose record keeps an empty text.
        if (xkb_keysym_to_utf8(keysym, text, sizeof text) > 1) record.text = text;
      }
      append(std::move(record));
    } else if (type == XCB_MOTION_NOTIFY) {
      append(positioned(XInputRecord::Kind::motion, *reinterpret_cast<const xcb_motion_notify_event_t*>(event)));
    } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
      const auto* button = reinterpret_cast<const xcb_button_press_event_t*>(event);
      XInputRecord record = positioned(
          type == XCB_BUTTON_PRESS ? XInputRecord::Kind::buttonPress : XInputRecord::Kind::buttonRelease, *button);
      record.detail = button->detail;
      append(std::move(record));
    }
    std::free(event);
  }
}

std::vector<XInputRecord> X11EventLog::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<XInputRecord> X11EventLog::take() {
  std::lock_guard lock(mutex_);
  // Leaves the list empty, so a later waitForCount() counts from here.
  return std::exchange(records_, {});
}

bool X11EventLog::waitUntil(const std::function<bool(const std::vector<XInputRecord>&)>& done,
                            std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // `done` runs with mutex_ held, so it must not call a method of this log that locks. It is tried
  // before the first wait, so records already there count; the result is false if the limit passes
  // without it.
  return changed_.wait_for(lock, limit, [&] { return done(records_); });
}

bool X11EventLog::waitForCount(std::size_t count) const {
  return waitUntil([count](const std::vector<XInputRecord>& records) { return records.size() >= count; });
}

std::string X11EventLog::typedText() const {
  std::string text;
  for (const auto& record : records()) {
    // Releases carry text as well, so counting them would give "aa" for one stroke of "a".
    if (record.kind == XInputRecord::Kind::keyPress) text += record.text;
  }
  return text;
}

int X11EventLog::keymapLoads() const {
  std::lock_guard lock(mutex_);
  return keymapLoads_;
}

// `count` is a total that includes the constructor's own load. To wait for one more, read
// keymapLoads() before causing the change and pass that plus 1; a load that finishes early is then
// not missed.
bool X11EventLog::waitForKeymapLoads(int count) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return keymapLoads_ >= count; });
}

// Compares the name of the keymap's first layout and returns at once if it already matches.
bool X11EventLog::waitForLayoutName(const std::string& name) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::seconds(15), [&] { return layoutName_ == name; });
}

}  // namespace tandrel::testing
