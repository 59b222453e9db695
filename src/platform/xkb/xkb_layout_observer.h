#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/expected.h"
#include "platform/x11/xcb_connection.h"
#include "platform/xkb/text_key_remaps.h"
#include "platform/xkb/xkb_keyboard_layout.h"
#include "runtime/companion_keyboard_layout_keys.h"

namespace tandrel::platform::xkb {

// Follows the X server's keyboard: its keymap and the group (layout) in
// use. Rebuilds the layout tables in `cache` at start and whenever the
// server reports a new keyboard, a changed map or a group switch (on X11 a
// layout switch is often just a group change). The input backend's remaps
// of its text keys (`textKeys`) are no change, and those keys never enter
// the tables.
//
// Uses a connection of its own, read by a thread of its own, which also
// rebuilds the tables; the cache's lock keeps readers consistent.
class XkbLayoutObserver {
 public:
  // Fails when the display cannot be opened or has no XKB.
  static base::Expected<std::unique_ptr<XkbLayoutObserver>, std::string> create(
      const std::string& displayName, std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache,
      std::shared_ptr<const TextKeyRemaps> textKeys = nullptr);
  XkbLayoutObserver(const XkbLayoutObserver&) = delete;
  XkbLayoutObserver& operator=(const XkbLayoutObserver&) = delete;
  // Stops the thread.
  ~XkbLayoutObserver();

  // Builds the tables now and starts observing; a second call does nothing.
  void observeInputSourceChanges();

  // The keymap and group now; any thread.
  std::shared_ptr<const XkbKeyboardLayout> currentLayout() const;
  // Counts rebuilds, for tests that wait for one.
  std::uint64_t rebuildCount() const;

 private:
  XkbLayoutObserver(std::shared_ptr<x11::XcbConnection> connection, std::int32_t deviceID,
                    std::uint8_t firstEvent, std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache,
                    std::shared_ptr<const TextKeyRemaps> textKeys);

  void reloadKeymap();  // keymap and group from the server, then the tables
  void switchGroup(std::uint32_t group);
  std::shared_ptr<XkbKeyboardLayout> layoutOf(xkb_keymap* keymap, std::uint32_t group) const;
  std::string signatureOf(xkb_keymap* keymap, std::uint32_t group) const;
  void publish(std::shared_ptr<XkbKeyboardLayout> layout);
  void run();

  const std::shared_ptr<x11::XcbConnection> connection_;
  const std::int32_t deviceID_;
  const std::uint8_t firstEvent_;  // XKB's event base
  const std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache_;
  const std::shared_ptr<const TextKeyRemaps> textKeys_;  // may be null
  std::uint32_t wakeWindow_ = 0;  // a message to it ends the thread
  std::string signature_;         // of the keymap read last; observer thread only
  mutable std::mutex mutex_;
  std::shared_ptr<const XkbKeyboardLayout> layout_;  // guarded by mutex_
  std::uint64_t rebuilds_ = 0;                       // guarded by mutex_
  bool started_ = false;                             // guarded by mutex_
  std::thread thread_;
};

}  // namespace tandrel::platform::xkb
