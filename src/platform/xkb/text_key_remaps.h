#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace tandrel::platform::xkb {

// The key codes the input backend maps to characters to type text, and
// what it put on each. Shared by the backend and the layout observer: those
// remaps are no layout change, and the keys never enter the layout tables.
// Any thread.
class TextKeyRemaps {
 public:
  // The key codes free for text in a new keymap; what was put on those no
  // longer free is forgotten.
  void setSpares(std::set<std::uint32_t> keycodes);
  void remapped(std::uint32_t keycode, std::uint32_t keysym);
  bool isSpare(std::uint32_t keycode) const;
  // Key code to the keysym put on it.
  std::map<std::uint32_t, std::uint32_t> remaps() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::uint32_t> spares_;                 // guarded by mutex_
  std::map<std::uint32_t, std::uint32_t> remaps_;  // guarded by mutex_
};

}  // namespace tandrel::platform::xkb
