/*
 * Checks that the double-click interval is taken from a desktop's XSETTINGS manager, and that a
 * default applies when there is none to take. SettingsBlob builds the binary settings, and
 * becomeSettingsManager publishes them on a private X server. The test then asks both the bare
 * reader and the input backend, which opens its own connection. The steps share one server and
 * each new manager replaces the last, so the case without a manager has to come first.
 */
#include "platform/x11_input/xsettings_double_click.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/x11_input/xtest_input_backend.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::x11 {
namespace {

// An XSETTINGS blob as a settings manager writes it (LSBFirst).
class SettingsBlob {
 public:
  SettingsBlob& string(const std::string& name, const std::string& value) {
    header(1, name);
    card32(static_cast<std::uint32_t>(value.size()));
    text(value);
    ++count_;
    return *this;
  }
  SettingsBlob& integer(const std::string& name, std::int32_t value) {
    header(0, name);
    card32(static_cast<std::uint32_t>(value));
    ++count_;
    return *this;
  }
  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> result{0, 0, 0, 0, 1, 0, 0, 0};  // LSBFirst, serial 1
    // The number of settings, lowest byte first, completes a 12-byte head.
    for (int shift = 0; shift < 32; shift += 8) result.push_back(static_cast<std::uint8_t>(count_ >> shift));
    result.insert(result.end(), body_.begin(), body_.end());
    return result;
  }

 private:
  // The length is that of the bare name, without padding. "Net/DoubleClickTime" has 19 bytes and
  // fills 20, so an integer setting takes 4 + 20 + 4 + 4 = 32 bytes.
  void header(std::uint8_t type, const std::string& name) {
    body_.push_back(type);
    body_.push_back(0);
    body_.push_back(static_cast<std::uint8_t>(name.size()));
    body_.push_back(static_cast<std::uint8_t>(name.size() >> 8));
    text(name);
    card32(0);  // last-change serial
  }
  // Pads to a multiple of 4 counted from the start of body_. This also holds in the finished blob,
  // because the head before it is 12 bytes long.
  void text(const std::string& value) {
    body_.insert(body_.end(), value.begin(), value.end());
    while (body_.size() % 4 != 0) body_.push_back(0);
  }
  void card32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) body_.push_back(static_cast<std::uint8_t>(value >> shift));
  }

  std::vector<std::uint8_t> body_;
  std::uint32_t count_ = 0;
};

// Creates the atom if the server does not know it yet. The reply is used unchecked, so the
// connection must be working.
xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()),
                                      nullptr);
  const xcb_atom_t result = reply->atom;
  std::free(reply);
  return result;
}

// Owns the settings selection of screen 0 with `blob`, as a desktop's
// settings daemon does.
void becomeSettingsManager(xcb_connection_t* c, const std::vector<std::uint8_t>& blob) {
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t window = xcb_generate_id(c);
  xcb_create_window(c, 0, window, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0,
                    nullptr);
  const xcb_atom_t settings = atom(c, "_XSETTINGS_SETTINGS");
  // Written before the selection is claimed, so a reader that finds the owner also finds its
  // settings.
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, settings, settings, 8, static_cast<std::uint32_t>(blob.size()),
                      blob.data());
  xcb_set_selection_owner(c, window, atom(c, "_XSETTINGS_S0"), XCB_CURRENT_TIME);
  // The reply itself is unused. Waiting for it ensures the server has handled the requests above
  // before another connection looks for them.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

TEST(XSettingsDoubleClick, ReadsTheManagersIntervalOrNothing) {
  testing::XvfbServer server;
  TANDREL_REQUIRE_XVFB(server);
  xcb_connection_t* manager = xcb_connect(server.displayName().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(manager), 0);
  EXPECT_EQ(xsettingsDoubleClickInterval(manager, 0), std::nullopt) << "no manager runs";

  // The interval comes last, so the reader must step over a padded string and another integer to
  // reach it. It is stored as 250 milliseconds and returned as 0.25 seconds.
  becomeSettingsManager(manager, SettingsBlob()
                                     .string("Net/ThemeName", "Adwaita")
                                     .integer("Gtk/CursorThemeSize", 24)
                                     .integer("Net/DoubleClickTime", 250)
                                     .bytes());
  EXPECT_EQ(xsettingsDoubleClickInterval(manager, 0), 0.25);
  auto backend = makeXTestInputBackend(server.displayName(), nullptr);
  ASSERT_TRUE(backend) << backend.error();
  EXPECT_EQ((*backend)->doubleClickInterval(), 0.25);

  // A manager that lacks this setting counts as no answer, and the backend then uses its default.
  becomeSettingsManager(manager, SettingsBlob().string("Net/ThemeName", "Adwaita").bytes());
  EXPECT_EQ(xsettingsDoubleClickInterval(manager, 0), std::nullopt);
  auto fallback = makeXTestInputBackend(server.displayName(), nullptr);
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)->doubleClickInterval(), kDefaultDoubleClickInterval);

  // A cut blob reads as nothing.
  auto cut = SettingsBlob().integer("Net/DoubleClickTime", 250).bytes();
  // Leaves 38 of 44 bytes: the 4-byte value and half of the serial before it are gone, while the
  // head still announces one setting.
  cut.resize(cut.size() - 6);
  becomeSettingsManager(manager, cut);
  EXPECT_EQ(xsettingsDoubleClickInterval(manager, 0), std::nullopt);
  xcb_disconnect(manager);
}

}  // namespace
}  // namespace tandrel::platform::x11
