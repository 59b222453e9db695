/*
 * Chooses which XKB events the X server sends and sorts the ones that arrive. A caller selects
 * events first, then passes each event of XKB's event base to keymapChangeOf, and may hand a
 * MapNotify on to namesOnlyKeys to learn whether it concerns only keys it already knows about.
 * Nothing is kept between calls.
 */
#include "platform/xkb/xkb_events.h"

#include <cstring>

#include "platform/xkb/xcb_xkb.h"

namespace tandrel::platform::xkb {
namespace {

// The part of every XKB event that says which one it is.
struct XkbAnyEvent {
  std::uint8_t responseType;
  std::uint8_t xkbType;
};

}  // namespace

void selectKeymapEvents(xcb_connection_t* connection, std::int32_t device, bool groupChanges) {
  std::uint16_t events = XCB_XKB_EVENT_TYPE_NEW_KEYBOARD_NOTIFY | XCB_XKB_EVENT_TYPE_MAP_NOTIFY;
  if (groupChanges) events |= XCB_XKB_EVENT_TYPE_STATE_NOTIFY;
  const std::uint16_t maps = XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_KEY_SYMS | XCB_XKB_MAP_PART_MODIFIER_MAP |
                             XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS | XCB_XKB_MAP_PART_KEY_ACTIONS |
                             XCB_XKB_MAP_PART_VIRTUAL_MODS | XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP;
  xcb_xkb_select_events_details_t details{};
  details.affectNewKeyboard = XCB_XKB_NKN_DETAIL_KEYCODES;
  details.newKeyboardDetails = XCB_XKB_NKN_DETAIL_KEYCODES;
  if (groupChanges) {
    details.affectState = XCB_XKB_STATE_PART_GROUP_STATE;
    details.stateDetails = XCB_XKB_STATE_PART_GROUP_STATE;
  }
  // The two zeros are the clear and select-all masks; with both empty, the details given here
  // decide what is sent for each event type in `events`.
  xcb_xkb_select_events_aux(connection, static_cast<xcb_xkb_device_spec_t>(device), events, 0, 0, maps, maps,
                            &details);
}

KeymapChange keymapChangeOf(const void* event) {
  XkbAnyEvent any{};
  // All XKB events share one response type, so the second byte tells them apart. Copying the bytes
  // out avoids reading the buffer through an unrelated type.
  std::memcpy(&any, event, sizeof any);
  switch (any.xkbType) {
    case XCB_XKB_NEW_KEYBOARD_NOTIFY:
      return KeymapChange::keymap;
    case XCB_XKB_MAP_NOTIFY:
      return KeymapChange::keys;
    case XCB_XKB_STATE_NOTIFY:
      return KeymapChange::group;
    default:
      return KeymapChange::none;
  }
}

bool namesOnlyKeys(const void* mapNotify, const std::function<bool(std::uint32_t)>& isListed) {
  xcb_xkb_map_notify_event_t map{};
  std::memcpy(&map, mapNotify, sizeof map);
  // Key types and virtual modifiers are shared between keys, so such a change cannot be pinned on
  // the listed ones.
  if (map.changed & (XCB_XKB_MAP_PART_KEY_TYPES | XCB_XKB_MAP_PART_VIRTUAL_MODS)) return false;
  const struct {
    std::uint16_t part;
    std::uint8_t first;
    std::uint8_t count;
  } ranges[] = {
      {XCB_XKB_MAP_PART_KEY_SYMS, map.firstKeySym, map.nKeySyms},
      {XCB_XKB_MAP_PART_KEY_ACTIONS, map.firstKeyAct, map.nKeyActs},
      {XCB_XKB_MAP_PART_KEY_BEHAVIORS, map.firstKeyBehavior, map.nKeyBehavior},
      {XCB_XKB_MAP_PART_EXPLICIT_COMPONENTS, map.firstKeyExplicit, map.nKeyExplicit},
      {XCB_XKB_MAP_PART_MODIFIER_MAP, map.firstModMapKey, map.nModMapKeys},
      {XCB_XKB_MAP_PART_VIRTUAL_MOD_MAP, map.firstVModMapKey, map.nVModMapKeys},
  };
  bool any = false;
  for (const auto& range : ranges) {
    if ((map.changed & range.part) == 0) continue;
    // The counter is wider than the fields: first 250 and count 6 end at 256, which eight bits
    // cannot hold.
    for (std::uint32_t key = range.first; key < std::uint32_t{range.first} + range.count; ++key) {
      if (!isListed(key)) return false;
      any = true;
    }
  }
  // An event that names no key at all gives false, so it is not mistaken for one about listed
  // keys.
  return any;
}

}  // namespace tandrel::platform::xkb
