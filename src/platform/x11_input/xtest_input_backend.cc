#include "platform/x11_input/xtest_input_backend.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <xkbcommon/xkbcommon-x11.h>
#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply_deadline.h"
#include "platform/x11_input/xsettings_double_click.h"
#include "platform/xkb/xkb_events.h"
#include "platform/xkb/xkb_keyboard_layout.h"

namespace tandrel::platform::x11 {
namespace {

constexpr base::Logger kLog("input");

using runtime::kCommandModifier;
using runtime::kControlModifier;
using runtime::kLayoutOptionFlag;
using runtime::kLayoutShiftFlag;
using runtime::kOptionModifier;
using runtime::kShiftModifier;

// Device key codes of the modifier keys pressed for flags.
constexpr std::uint16_t kShiftKey = 56;
constexpr std::uint16_t kControlKey = 59;
constexpr std::uint16_t kAltKey = 58;
constexpr std::uint16_t kLeftCommandKey = 55;
constexpr std::uint16_t kRightCommandKey = 54;
constexpr std::uint16_t kRightControlKey = 62;

// The modifiers a device key is, as bits.
enum ModifierKind : unsigned { kShiftKind = 1, kControlKind = 2, kOptionKind = 4 };

unsigned modifierKindOf(std::uint16_t deviceKey) {
  switch (deviceKey) {
    case 56:
    case 60:
      return kShiftKind;
    case 59:
    case 62:
    case kLeftCommandKey:
    case kRightCommandKey:
      return kControlKind;
    case 58:
    case 61:
      return kOptionKind;
    default:
      return 0;
  }
}

// Command is Control here, as its flag is: applications that match
// modifiers exactly take command+C as copy only without Super.
std::uint16_t postedDeviceKey(std::uint16_t deviceKey) {
  if (deviceKey == kLeftCommandKey) return kControlKey;
  if (deviceKey == kRightCommandKey) return kRightControlKey;
  return deviceKey;
}

constexpr std::uint8_t kWheelUp = 4;
constexpr std::uint8_t kWheelDown = 5;
constexpr std::uint8_t kWheelLeft = 6;
constexpr std::uint8_t kWheelRight = 7;

// keysyms of the X protocol's Latin-1 and function sets.
constexpr xcb_keysym_t kReturnKeysym = 0xff0d;
constexpr xcb_keysym_t kTabKeysym = 0xff09;
constexpr xcb_keysym_t kBackSpaceKeysym = 0xff08;
constexpr xcb_keysym_t kEscapeKeysym = 0xff1b;
constexpr xcb_keysym_t kUnicodeKeysymBase = 0x1000000;

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};

std::vector<char32_t> scalarsOf(std::string_view utf8) {
  std::vector<char32_t> scalars;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    length = std::min(length, utf8.size() - i);
    char32_t scalar = length == 1 ? lead : lead & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) scalar = (scalar << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    scalars.push_back(scalar);
    i += length;
  }
  return scalars;
}

xcb_keysym_t keysymFor(char32_t scalar) {
  switch (scalar) {
    case U'\n':
    case U'\r':
      return kReturnKeysym;
    case U'\t':
      return kTabKeysym;
    case U'\b':
      return kBackSpaceKeysym;
    case 0x1B:
      return kEscapeKeysym;
    default:
      break;
  }
  // Latin-1 keysyms are the code points themselves.
  if ((scalar >= 0x20 && scalar <= 0x7E) || (scalar >= 0xA0 && scalar <= 0xFF)) return scalar;
  return kUnicodeKeysymBase + scalar;
}

std::int16_t clampedCoordinate(double value, std::int64_t size) {
  const double limit = static_cast<double>(std::clamp<std::int64_t>(size, 1, 32767) - 1);
  if (!std::isfinite(value)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::floor(value), 0.0, limit));
}

}  // namespace

class XTestInputBackend final : public runtime::CompanionInputBackend {
 public:
  XTestInputBackend(std::shared_ptr<XcbConnection> connection, std::shared_ptr<capture::DisplaySource> displays,
                    std::int32_t keyboardDevice, std::uint8_t randrEvent, std::uint8_t xkbEvent,
                    std::shared_ptr<xkb::TextKeyRemaps> textKeys)
      : connection_(std::move(connection)),
        c_(connection_->get()),
        displays_(std::move(displays)),
        keyboardDevice_(keyboardDevice),
        randrEvent_(randrEvent),
        xkbEvent_(xkbEvent),
        rootWidth_(connection_->screen()->width_in_pixels),
        rootHeight_(connection_->screen()->height_in_pixels),
        doubleClickInterval_(xsettingsDoubleClickInterval(c_, 0).value_or(kDefaultDoubleClickInterval)),
        textKeys_(std::move(textKeys)) {
    xkb::selectKeymapEvents(c_, keyboardDevice_, false);
    if (randrEvent_ != 0) {
      xcb_randr_select_input(c_, connection_->root(), XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
    }
    findSpareKeycodes();
    reloadKeymap();
    xcb_flush(c_);
  }

  // CompanionInputBackend interface.
  bool postMouse(const runtime::CompanionMouseEvent& event) override {
    using T = runtime::CompanionMouseEventType;
    handleEvents();
    const auto [x, y] = rootPoint(event.x, event.y);
    fake(XCB_MOTION_NOTIFY, 0, x, y);
    switch (event.type) {
      case T::mouseMoved:
      case T::leftMouseDragged:
      case T::rightMouseDragged:
      case T::otherMouseDragged:
        break;
      case T::leftMouseDown:
      case T::rightMouseDown:
      case T::otherMouseDown:
      case T::leftMouseUp:
      case T::rightMouseUp:
      case T::otherMouseUp: {
        const bool isDown = event.type == T::leftMouseDown || event.type == T::rightMouseDown ||
                            event.type == T::otherMouseDown;
        const std::uint8_t button = event.mouseButton == 0 ? 1 : event.mouseButton == 1 ? 3 : 2;
        withModifiers(keysForModifiers(event.modifiers, 0),
                      [&] { fake(isDown ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, button, 0, 0); });
        break;
      }
    }
    return flush();
  }

  bool postScroll(const runtime::CompanionScrollEvent& event, runtime::CompanionScrollRemainder& remainder) override {
    handleEvents();
    const int vertical = takeClicks(remainder.vertical, event.wheel1);
    const int horizontal = takeClicks(remainder.horizontal, event.wheel2);
    if (vertical == 0 && horizontal == 0) return !connection_->hasFailed();
    withModifiers(keysForModifiers(event.modifiers, 0), [&] {
      click(vertical > 0 ? kWheelUp : kWheelDown, std::abs(vertical));
      click(horizontal > 0 ? kWheelLeft : kWheelRight, std::abs(horizontal));
    });
    return flush();
  }

  bool postKey(const runtime::CompanionKeyboardEvent& event) override {
    handleEvents();
    if (!event.isDown) {
      if (auto pressed = pressed_.find(event.keyCode); pressed != pressed_.end()) {
        // Releases need no modifiers; pressing them around a release would
        // look like a lone modifier tap (which opens menus).
        fake(XCB_KEY_RELEASE, pressed->second, 0, 0);
        pressed_.erase(pressed);
        return flush();
      }
    }
    auto keycode = keycodeForDeviceKey(event.keyCode);
    if (!keycode) return false;
    const xcb_keycode_t code = *keycode;
    if (!event.isDown) {
      fake(XCB_KEY_RELEASE, code, 0, 0);
      return flush();
    }
    // A modifier key the device holds stays held: the flags it brings along
    // press only the others.
    std::vector<xcb_keycode_t> modifiers = keysForModifiers(event.modifiers, modifierKindOf(event.keyCode));
    if (event.layoutFlags & kLayoutShiftFlag) addKey(modifiers, kShiftKey);
    if (event.layoutFlags & kLayoutOptionFlag) {
      // The tables may have seen a new layout before its MappingNotify
      // reached this connection.
      if (!layout_->levelThreeKeycode()) reloadKeymap();
      auto levelThree = layout_ ? layout_->levelThreeKeycode() : std::nullopt;
      if (!levelThree || *levelThree > 255) return false;
      addKeycode(modifiers, static_cast<xcb_keycode_t>(*levelThree));
    }
    std::erase(modifiers, code);
    withModifiers(modifiers, [&] { fake(XCB_KEY_PRESS, code, 0, 0); });
    pressed_[event.keyCode] = code;
    return flush();
  }

  bool postText(const runtime::CompanionUnicodeTextEvent& event) override {
    // A keymap change the server made before now is seen before a spare
    // key is picked: the new keymap may have given it symbols.
    sync();
    handleEvents();
    if (spares_.empty()) return false;
    const std::vector<xcb_keycode_t> modifiers = keysForModifiers(event.modifiers, 0);
    std::set<xcb_keycode_t> usedInBatch;
    bool ok = true;
    withModifiers(modifiers, [&] {
      for (char32_t scalar : scalarsOf(event.text)) {
        const xcb_keysym_t keysym = keysymFor(scalar);
        auto keycode = spareFor(keysym, usedInBatch);
        if (!keycode) {
          ok = false;
          return;
        }
        usedInBatch.insert(*keycode);
        fake(XCB_KEY_PRESS, *keycode, 0, 0);
        fake(XCB_KEY_RELEASE, *keycode, 0, 0);
      }
    });
    // The server has applied every remap and key when this returns, so a
    // client that reads the map on MappingNotify reads it before the next
    // chunk changes it.
    sync();
    return ok && !connection_->hasFailed();
  }

  double doubleClickInterval() override { return doubleClickInterval_; }

 private:
  // ---- Events of our own connection ----

  void handleEvents() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
      const std::uint8_t type = event->response_type & 0x7F;
      if (randrEvent_ != 0 && type == randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY) {
        const auto* change = reinterpret_cast<const xcb_randr_screen_change_notify_event_t*>(event);
        rootWidth_ = change->width;
        rootHeight_ = change->height;
      } else if (xkbEvent_ != 0 && type == xkbEvent_) {
        // Our own remaps of a spare key change nothing else.
        const auto change = xkb::keymapChangeOf(event);
        if (change == xkb::KeymapChange::keymap ||
            (change == xkb::KeymapChange::keys &&
             !xkb::namesOnlyKeys(event, [this](std::uint32_t key) { return spareKeysyms_.count(key) != 0; }))) {
          keymapChanged_ = true;
        }
      }
      std::free(event);
    }
    if (keymapChanged_) {
      keymapChanged_ = false;
      reloadKeymap();
      findSpareKeycodes();
    }
  }

  void reloadKeymap() {
    std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
    if (!context) return;
    xkb_keymap* keymap = xkb_x11_keymap_new_from_device(context.get(), c_, keyboardDevice_, XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (keymap == nullptr) {
      kLog.error("Cannot read the keyboard map from the X server; keys cannot be posted");
      layout_.reset();
      return;
    }
    layout_ = xkb::XkbKeyboardLayout::fromKeymap(keymap, 0);
    xkb_keymap_unref(keymap);
  }

  // Key codes without any keysym in the core map now, or still holding
  // only what we put on them.
  void findSpareKeycodes() {
    const std::map<xcb_keycode_t, xcb_keysym_t> before = std::exchange(spareKeysyms_, {});
    spares_.clear();
    nextSpare_ = 0;
    const xcb_setup_t* setup = xcb_get_setup(c_);
    const std::uint8_t first = setup->min_keycode;
    const std::uint8_t count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t* reply =
        xcb_get_keyboard_mapping_reply(c_, xcb_get_keyboard_mapping(c_, first, count), nullptr);
    if (reply == nullptr) return;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
    const int perKeycode = reply->keysyms_per_keycode;
    for (int index = 0; index < count; ++index) {
      const auto keycode = static_cast<xcb_keycode_t>(first + index);
      // A key still holding what we put on it is as free as an empty one.
      const auto ours = before.find(keycode);
      bool free = true;
      for (int level = 0; level < perKeycode; ++level) {
        const xcb_keysym_t keysym = keysyms[index * perKeycode + level];
        free = free && (keysym == 0 || (ours != before.end() && ours->second != 0 && keysym == ours->second));
      }
      if (free) spares_.push_back(keycode);
    }
    std::free(reply);
    if (spares_.empty()) kLog.error("The keyboard map has no spare key codes; text cannot be typed");
    for (xcb_keycode_t keycode : spares_) {
      const auto ours = before.find(keycode);
      spareKeysyms_[keycode] = ours == before.end() ? 0 : ours->second;
    }
    if (textKeys_) textKeys_->setSpares({spares_.begin(), spares_.end()});
  }

  // A spare key that types `keysym`: one already mapped to it, else the
  // next in turn, remapped, avoiding those pressed in this batch for other
  // characters. When a chunk has more distinct characters than there are
  // spare keys, the batch starts over once the server has caught up.
  std::optional<xcb_keycode_t> spareFor(xcb_keysym_t keysym, std::set<xcb_keycode_t>& usedInBatch) {
    for (const auto& [keycode, mapped] : spareKeysyms_) {
      if (mapped == keysym) return keycode;
    }
    if (usedInBatch.size() >= spares_.size()) {
      sync();
      usedInBatch.clear();
    }
    while (usedInBatch.count(spares_[nextSpare_]) != 0) nextSpare_ = (nextSpare_ + 1) % spares_.size();
    const xcb_keycode_t keycode = spares_[nextSpare_];
    nextSpare_ = (nextSpare_ + 1) % spares_.size();
    // Both levels, so a held shift types the same character.
    const xcb_keysym_t keysyms[2] = {keysym, keysym};
    // Told first, so the observer knows the remap for ours when it hears of it.
    if (textKeys_) textKeys_->remapped(keycode, keysym);
    xcb_change_keyboard_mapping(c_, 1, keycode, 2, keysyms);
    spareKeysyms_[keycode] = keysym;
    return keycode;
  }

  // ---- Posting ----

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    xcb_test_fake_input(c_, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? connection_->root() : 0, x,
                        y, 0);
  }

  void click(std::uint8_t button, int count) {
    for (int i = 0; i < count; ++i) {
      fake(XCB_BUTTON_PRESS, button, 0, 0);
      fake(XCB_BUTTON_RELEASE, button, 0, 0);
    }
  }

  bool flush() {
    xcb_flush(c_);
    return !connection_->hasFailed();
  }

  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  // Whole wheel clicks out of the carried-over distance plus `pixels`.
  static int takeClicks(double& remainder, std::int32_t pixels) {
    remainder += pixels;
    const double clicks = std::trunc(remainder / kPixelsPerWheelClick);
    remainder -= clicks * kPixelsPerWheelClick;
    const double limit = kMaximumWheelClicksPerScroll;
    if (std::fabs(clicks) > limit) {
      remainder = 0;
      return clicks > 0 ? kMaximumWheelClicksPerScroll : -kMaximumWheelClicksPerScroll;
    }
    return static_cast<int>(clicks);
  }

  std::pair<std::int16_t, std::int16_t> rootPoint(double x, double y) {
    double originX = 0;
    double originY = 0;
    if (displays_) {
      if (auto listed = displays_->displays(); listed && !listed->empty()) {
        if (auto geometry = displays_->rootGeometry(listed->front().id)) {
          originX = static_cast<double>(geometry->x);
          originY = static_cast<double>(geometry->y);
        }
      }
    }
    return {clampedCoordinate(x + originX, rootWidth_), clampedCoordinate(y + originY, rootHeight_)};
  }

  std::optional<xcb_keycode_t> keycodeForDeviceKey(std::uint16_t deviceKey) const {
    auto keycode = layout_ ? layout_->keycodeFor(postedDeviceKey(deviceKey)) : std::nullopt;
    if (!keycode || *keycode > 255) return std::nullopt;
    return static_cast<xcb_keycode_t>(*keycode);
  }
  void addKeycode(std::vector<xcb_keycode_t>& keys, xcb_keycode_t keycode) const {
    const bool held = std::any_of(pressed_.begin(), pressed_.end(),
                                  [keycode](const auto& entry) { return entry.second == keycode; });
    if (!held && std::find(keys.begin(), keys.end(), keycode) == keys.end()) keys.push_back(keycode);
  }
  void addKey(std::vector<xcb_keycode_t>& keys, std::uint16_t deviceKey) const {
    if (auto keycode = keycodeForDeviceKey(deviceKey)) addKeycode(keys, *keycode);
  }
  // The modifier keys of a wire mask whose modifier no held key (nor the
  // key being pressed, of kind `pressing`) gives already. Command is
  // Control on this desktop.
  std::vector<xcb_keycode_t> keysForModifiers(std::uint64_t modifiers, unsigned pressing) const {
    unsigned held = pressing;
    for (const auto& [deviceKey, keycode] : pressed_) held |= modifierKindOf(deviceKey);
    std::vector<xcb_keycode_t> keys;
    if ((modifiers & kShiftModifier) && !(held & kShiftKind)) addKey(keys, kShiftKey);
    if ((modifiers & (kControlModifier | kCommandModifier)) && !(held & kControlKind)) addKey(keys, kControlKey);
    if ((modifiers & kOptionModifier) && !(held & kOptionKind)) addKey(keys, kAltKey);
    return keys;
  }

  template <class Post>
  void withModifiers(const std::vector<xcb_keycode_t>& keys, Post post) {
    for (xcb_keycode_t key : keys) fake(XCB_KEY_PRESS, key, 0, 0);
    post();
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) fake(XCB_KEY_RELEASE, *key, 0, 0);
  }

  const std::shared_ptr<XcbConnection> connection_;
  xcb_connection_t* const c_;
  const std::shared_ptr<capture::DisplaySource> displays_;
  const std::int32_t keyboardDevice_;
  const std::uint8_t randrEvent_;  // 0 without RandR
  const std::uint8_t xkbEvent_;    // XKB's event base
  std::int64_t rootWidth_;
  std::int64_t rootHeight_;
  const double doubleClickInterval_;  // the desktop's when it was created
  std::shared_ptr<xkb::XkbKeyboardLayout> layout_;  // none when the map cannot be read
  bool keymapChanged_ = false;
  std::map<std::uint16_t, xcb_keycode_t> pressed_;  // device keys pressed and not released, to their X key codes
  std::vector<xcb_keycode_t> spares_;          // key codes free for text
  std::map<xcb_keycode_t, xcb_keysym_t> spareKeysyms_;  // what each spare types now (0: nothing known)
  std::size_t nextSpare_ = 0;
  const std::shared_ptr<xkb::TextKeyRemaps> textKeys_;  // may be null
};

base::Expected<std::shared_ptr<runtime::CompanionInputBackend>, std::string> makeXTestInputBackend(
    const std::string& displayName, std::shared_ptr<capture::DisplaySource> displays,
    std::shared_ptr<xkb::TextKeyRemaps> textKeys) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return base::unexpected(connection.error());
  xcb_connection_t* c = (*connection)->get();
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) {
    return base::unexpected("The X display " + (*connection)->displayName() + " has no XTEST extension.");
  }
  std::uint8_t xkbEvent = 0;
  if (!xkb_x11_setup_xkb_extension(c, XKB_X11_MIN_MAJOR_XKB_VERSION, XKB_X11_MIN_MINOR_XKB_VERSION,
                                   XKB_X11_SETUP_XKB_EXTENSION_NO_FLAGS, nullptr, nullptr, &xkbEvent, nullptr)) {
    return base::unexpected("The X display " + (*connection)->displayName() + " has no XKB extension.");
  }
  const std::int32_t device = xkb_x11_get_core_keyboard_device_id(c);
  if (device < 0) return base::unexpected(std::string("The X display has no core keyboard."));
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(c, &xcb_randr_id);
  const std::uint8_t randrEvent = randr != nullptr && randr->present != 0 ? randr->first_event : 0;
  // A client that uses XKB hears of keymap changes through XKB's events only.
  return std::shared_ptr<runtime::CompanionInputBackend>(std::make_shared<XTestInputBackend>(
      std::move(*connection), std::move(displays), device, randrEvent, xkbEvent, std::move(textKeys)));
}

bool isXTestAvailable(const std::string& displayName) {
  auto connection = XcbConnection::open(displayName);
  if (!connection) return false;
  xcb_connection_t* c = (*connection)->get();
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(c, &xcb_test_id);
  if (xtest == nullptr || xtest->present == 0) return false;
  xcb_test_get_version_reply_t* version =
      xcb_test_get_version_reply(c, xcb_test_get_version(c, XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION), nullptr);
  const bool answers = version != nullptr;
  std::free(version);
  return answers;
}

bool isXTestAvailable(XcbConnection& connection, std::chrono::steady_clock::time_point deadline) {
  return xtestAnswer(connection, deadline).value_or(false);
}

std::optional<bool> xtestAnswer(XcbConnection& connection, std::chrono::steady_clock::time_point deadline) {
  xcb_connection_t* c = connection.get();
  if (connection.hasFailed()) return std::nullopt;
  // xcb_get_extension_data blocks on its query; our own query of the same
  // name is answered after it, so once ours is in the lookup cannot block.
  xcb_prefetch_extension_data(c, &xcb_test_id);
  constexpr std::string_view kName = "XTEST";
  const auto query = xcb_query_extension(c, kName.size(), kName.data());
  auto present = awaitXcbReply<xcb_query_extension_reply_t>(c, query.sequence, deadline);
  if (!present) return std::nullopt;
  if (present->present == 0) return false;
  const auto version = xcb_test_get_version(c, XCB_TEST_MAJOR_VERSION, XCB_TEST_MINOR_VERSION);
  if (awaitXcbReply<xcb_test_get_version_reply_t>(c, version.sequence, deadline) == nullptr) return std::nullopt;
  return true;
}

std::function<bool()> makeXTestTrustCheck(const std::string& displayName) {
  if (!isXTestAvailable(displayName)) return [] { return false; };
  auto connection = XcbConnection::open(displayName);
  if (!connection) return [] { return false; };
  return [connection = std::move(*connection)] { return !connection->hasFailed(); };
}

}  // namespace tandrel::platform::x11
