/*
 * Turns a device key code plus modifiers into the text it types, using libxkbcommon and one
 * compiled keymap. A device key code is first resolved through its XKB key name to the keymap's
 * own key code, then a throwaway key state is put in the wanted group with the wanted modifiers
 * held, and the resulting keysym becomes UTF-8. Objects come from names or from a keymap already
 * at hand, and both ways end in the same private constructor. Nothing changes after construction,
 * which lets threads share an object without a lock.
 */
#include "platform/xkb/xkb_keyboard_layout.h"

#include <xkbcommon/xkbcommon.h>

#include <utility>

#include "platform/xkb/device_key_names.h"

namespace tandrel::platform::xkb {
namespace {

struct ContextDeleter {
  void operator()(xkb_context* context) const { xkb_context_unref(context); }
};
struct StateDeleter {
  void operator()(xkb_state* state) const { xkb_state_unref(state); }
};
using StatePointer = std::unique_ptr<xkb_state, StateDeleter>;

bool isAscii(const std::string& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  // Empty text does not count as ASCII, so it cannot win the search for a shortcut character in
  // translate.
  return !text.empty();
}

// The first key whose base level gives `keysym` in `group`.
std::optional<std::uint32_t> keycodeGiving(xkb_keymap* keymap, std::uint32_t group, xkb_keysym_t keysym) {
  for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= xkb_keymap_max_keycode(keymap); ++code) {
    const xkb_keysym_t* syms = nullptr;
    const int count = xkb_keymap_key_get_syms_by_level(keymap, code, group, 0, &syms);
    for (int i = 0; i < count; ++i) {
      if (syms[i] == keysym) return code;
    }
  }
  return std::nullopt;
}

}  // namespace

base::Expected<std::shared_ptr<XkbKeyboardLayout>, std::string> XkbKeyboardLayout::fromNames(const Names& names,
                                                                                              std::uint32_t group) {
  std::unique_ptr<xkb_context, ContextDeleter> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS));
  if (!context) return base::unexpected(std::string("cannot create an XKB context"));
  xkb_rule_names rules{};
  rules.rules = "evdev";
  rules.model = "pc105";
  rules.layout = names.layout.c_str();
  rules.variant = names.variant.c_str();
  // Null makes libxkbcommon use its default options, which the environment can set through
  // XKB_DEFAULT_OPTIONS.
  rules.options = names.options.empty() ? nullptr : names.options.c_str();
  xkb_keymap* keymap = xkb_keymap_new_from_names(context.get(), &rules, XKB_KEYMAP_COMPILE_NO_FLAGS);
  if (keymap == nullptr) {
    return base::unexpected("cannot compile the keymap of layout \"" + names.layout + "\" variant \"" +
                            names.variant + "\"");
  }
  // The new layout takes its own reference, so the one from compiling is dropped right after. The
  // keymap in turn keeps the context alive.
  auto layout = fromKeymap(keymap, group);
  xkb_keymap_unref(keymap);
  return layout;
}

std::shared_ptr<XkbKeyboardLayout> XkbKeyboardLayout::fromKeymap(xkb_keymap* keymap, std::uint32_t group,
                                                                 std::set<std::uint32_t> withheld) {
  return std::shared_ptr<XkbKeyboardLayout>(new XkbKeyboardLayout(xkb_keymap_ref(keymap), group, std::move(withheld)));
}

// Takes over the reference the caller made. A group the keymap lacks becomes 0, e.g. group 3 of a
// keymap with two. group_ must stay declared before levelThreeKeycode_, because members are
// initialized in declaration order and the key search reads group_.
XkbKeyboardLayout::XkbKeyboardLayout(xkb_keymap* keymap, std::uint32_t group, std::set<std::uint32_t> withheld)
    : keymap_(keymap),
      group_(group < xkb_keymap_num_layouts(keymap) ? group : 0),
      levelThreeKeycode_(keycodeGiving(keymap, group_, XKB_KEY_ISO_Level3_Shift)),
      withheld_(std::move(withheld)) {}

XkbKeyboardLayout::~XkbKeyboardLayout() { xkb_keymap_unref(keymap_); }

std::string XkbKeyboardLayout::groupName() const {
  const char* name = xkb_keymap_layout_get_name(keymap_, group_);
  return name == nullptr ? std::string() : std::string(name);
}

std::uint32_t XkbKeyboardLayout::groupCount() const { return xkb_keymap_num_layouts(keymap_); }

std::optional<std::uint32_t> XkbKeyboardLayout::keycodeFor(std::uint16_t deviceKeyCode) const {
  auto name = xkbKeyNameForDeviceKeyCode(deviceKeyCode);
  if (!name) return std::nullopt;
  // The lookup needs a terminated C string, which a string_view does not promise.
  const std::string text(*name);
  const xkb_keycode_t code = xkb_keymap_key_by_name(keymap_, text.c_str());
  if (code == XKB_KEYCODE_INVALID) return std::nullopt;
  return code;
}

std::optional<std::string> XkbKeyboardLayout::typed(std::uint32_t keycode, std::uint32_t group, bool shift,
                                                    bool option) const {
  // A fresh state for each call keeps modifiers of one lookup out of the next and leaves the
  // object unchanged.
  StatePointer state(xkb_state_new(keymap_));
  if (!state) return std::nullopt;
  // The last argument is the locked group; the modifiers start out empty.
  xkb_state_update_mask(state.get(), 0, 0, 0, 0, 0, group);
  if (shift) {
    // Pressing the real key lets the keymap decide which modifier it sets, and so which level is
    // reached.
    const xkb_keycode_t shiftKey = xkb_keymap_key_by_name(keymap_, "LFSH");
    if (shiftKey == XKB_KEYCODE_INVALID) return std::nullopt;
    xkb_state_update_key(state.get(), shiftKey, XKB_KEY_DOWN);
  }
  if (option) {
    // A layout without a third level types nothing more with option.
    if (!levelThreeKeycode_) return std::nullopt;
    // This key was looked up in group_, and translate asks for option only in that group.
    xkb_state_update_key(state.get(), *levelThreeKeycode_, XKB_KEY_DOWN);
  }
  const xkb_keysym_t keysym = xkb_state_key_get_one_sym(state.get(), keycode);
  if (keysym == XKB_KEY_NoSymbol) return std::nullopt;
  // Dead keys (and every other keysym without a character) type nothing.
  if (xkb_keysym_to_utf32(keysym) == 0) return std::nullopt;
  char buffer[16];
  const int length = xkb_keysym_to_utf8(keysym, buffer, sizeof buffer);
  // The length includes the terminating zero: "é" gives 3, of which 2 bytes are text. Zero or a
  // negative length means there is no text.
  if (length <= 1) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length - 1));
}

std::optional<std::string> XkbKeyboardLayout::translate(std::uint16_t keyCode, std::uint32_t modifierState) const {
  auto keycode = keycodeFor(keyCode);
  if (!keycode || withheld_.count(*keycode) != 0) return std::nullopt;
  const bool shift = (modifierState & runtime::kShiftState) != 0;
  const bool option = (modifierState & runtime::kOptionState) != 0;
  if ((modifierState & runtime::kCommandState) == 0) return typed(*keycode, group_, shift, option);

  // With command held, option is ignored but shift still counts.
  auto text = typed(*keycode, group_, shift, false);
  if (text && isAscii(*text)) return text;
  // Other groups are tried in ascending order. With "us,ru" and group 1 active, the key that types
  // Cyrillic "с" gives way to the "c" of group 0.
  for (std::uint32_t other = 0; other < groupCount(); ++other) {
    if (other == group_) continue;
    auto latin = typed(*keycode, other, shift, false);
    if (latin && isAscii(*latin)) return latin;
  }
  // No group had ASCII, so the current group's own text is returned, or none if it types nothing.
  return text;
}

}  // namespace tandrel::platform::xkb
