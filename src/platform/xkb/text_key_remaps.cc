/*
 * Keeps the spare key codes and the keysyms put on them under one mutex, so that a caller on
 * another thread never sees a half-made change.
 */
#include "platform/xkb/text_key_remaps.h"

#include <utility>

namespace tandrel::platform::xkb {

void TextKeyRemaps::setSpares(std::set<std::uint32_t> keycodes) {
  std::lock_guard lock(mutex_);
  spares_ = std::move(keycodes);
  // Entries on keys that stay spare survive: going from spares {8, 9} to {9} drops only key 8.
  std::erase_if(remaps_, [this](const auto& entry) { return spares_.count(entry.first) == 0; });
}

void TextKeyRemaps::remapped(std::uint32_t keycode, std::uint32_t keysym) {
  std::lock_guard lock(mutex_);
  remaps_[keycode] = keysym;
}

bool TextKeyRemaps::isSpare(std::uint32_t keycode) const {
  std::lock_guard lock(mutex_);
  return spares_.count(keycode) != 0;
}

std::map<std::uint32_t, std::uint32_t> TextKeyRemaps::remaps() const {
  std::lock_guard lock(mutex_);
  return remaps_;
}

}  // namespace tandrel::platform::xkb
