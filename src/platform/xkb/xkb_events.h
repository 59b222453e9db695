#pragma once

#include <cstdint>
#include <functional>

struct xcb_connection_t;

namespace tandrel::platform::xkb {

// Selects XKB's keymap events of the core keyboard `device` on the
// connection: a new keyboard and changed maps, and with `groupChanges`
// group switches too. A client that uses XKB hears of keymap changes only
// this way.
void selectKeymapEvents(xcb_connection_t* connection, std::int32_t device, bool groupChanges);

enum class KeymapChange { none, keymap, keys, group };

// What an event of XKB's event base reports: a whole new keymap (a new
// keyboard), changed keys (a MapNotify), a group switch, or nothing of this.
KeymapChange keymapChangeOf(const void* event);

// For a MapNotify: every key it names is one `isListed` holds, and neither
// the key types nor the virtual modifiers changed.
bool namesOnlyKeys(const void* mapNotify, const std::function<bool(std::uint32_t)>& isListed);

}  // namespace tandrel::platform::xkb
