#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/expected.h"
#include "runtime/companion_keyboard_layout_keys.h"

struct xkb_keymap;

namespace tandrel::platform::xkb {

// One XKB keymap with one of its groups (layouts) chosen: what each device
// key types there. Immutable; any thread.
//
// Shift is the shift key; option is the third level (the key that gives
// ISO_Level3_Shift, AltGr on most layouts). There is no command layer on
// X11: with command the current group's base levels count, and a key that
// types no ASCII there takes the first ASCII it types in another group, as
// toolkits do for shortcuts on non-Latin layouts.
class XkbKeyboardLayout final : public runtime::CompanionKeyTranslator {
 public:
  struct Names {
    std::string layout;   // "us", "fr", "us,ru", ...
    std::string variant;  // "", "dvorak", ...
    std::string options;
  };

  // Compiled from the installed xkb-data by names, without a server; the
  // error says which names failed.
  static base::Expected<std::shared_ptr<XkbKeyboardLayout>, std::string> fromNames(const Names& names,
                                                                                   std::uint32_t group = 0);
  // Takes a reference to `keymap`. The `withheld` key codes type nothing
  // here (keys the input backend borrowed to type text).
  static std::shared_ptr<XkbKeyboardLayout> fromKeymap(xkb_keymap* keymap, std::uint32_t group,
                                                       std::set<std::uint32_t> withheld = {});

  XkbKeyboardLayout(const XkbKeyboardLayout&) = delete;
  XkbKeyboardLayout& operator=(const XkbKeyboardLayout&) = delete;
  ~XkbKeyboardLayout() override;

  // CompanionKeyTranslator interface.
  std::optional<std::string> translate(std::uint16_t keyCode, std::uint32_t modifierState) const override;

  // The keymap's key code of a device key; none when the keymap lacks it.
  std::optional<std::uint32_t> keycodeFor(std::uint16_t deviceKeyCode) const;
  // The key that gives ISO_Level3_Shift (AltGr) in the chosen group.
  std::optional<std::uint32_t> levelThreeKeycode() const { return levelThreeKeycode_; }
  std::uint32_t group() const { return group_; }
  // The chosen group's name in the keymap ("French"); empty when unnamed.
  std::string groupName() const;
  std::uint32_t groupCount() const;
  xkb_keymap* keymap() const { return keymap_; }

 private:
  XkbKeyboardLayout(xkb_keymap* keymap, std::uint32_t group, std::set<std::uint32_t> withheld);

  std::optional<std::string> typed(std::uint32_t keycode, std::uint32_t group, bool shift, bool option) const;

  xkb_keymap* keymap_;  // one reference, ours
  std::uint32_t group_;
  std::optional<std::uint32_t> levelThreeKeycode_;  // the key giving ISO_Level3_Shift in group_
  const std::set<std::uint32_t> withheld_;
};

}  // namespace tandrel::platform::xkb
