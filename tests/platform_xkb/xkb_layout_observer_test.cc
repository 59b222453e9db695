/*
 * Runs a layout observer against a separate Xvfb server and checks that the key cache follows what
 * happens to that server's keyboard. The test and the observer share one cache: the test changes
 * the layout with setxkbmap or locks another group, and the observer rebuilds the cache in
 * response. The cache stays empty until observeInputSourceChanges is called, and that call fills
 * it before returning. Later changes arrive on their own time, so they are polled for.
 */
#include "platform/xkb/xkb_layout_observer.h"

#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <thread>

#include "platform/icu/icu_unicode_text.h"
#include "support/polling.h"
#include "support/test_environment.h"
#include "support/x11_keyboard_group.h"
#include "support/xvfb_server.h"

namespace tandrel::platform::xkb {
namespace {

using runtime::CompanionLayoutKey;
using tandrel::testing::eventually;

constexpr auto kWait = std::chrono::seconds(15);

class XkbLayoutObserverTest : public ::testing::Test {
 protected:
  // The server's layout is set to us first, so each test starts from a known keymap. A fatal
  // failure here makes GoogleTest skip the test body, which is why the tests can use observer_
  // without a null check.
  void SetUp() override {
    TANDREL_REQUIRE_XVFB(server_);
    TANDREL_REQUIRE_TOOL("setxkbmap");
    ASSERT_EQ(server_.run("setxkbmap us"), 0);
    cache_ = std::make_shared<runtime::CompanionKeyboardLayoutCache>(makeIcuUnicodeText());
    auto observer = XkbLayoutObserver::create(server_.displayName(), cache_);
    ASSERT_TRUE(observer) << observer.error();
    observer_ = std::move(*observer);
  }

  // Members are destroyed in reverse order, so the observer goes first, while its server and cache
  // still exist.
  testing::XvfbServer server_;
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> cache_;
  std::unique_ptr<XkbLayoutObserver> observer_;
};

TEST_F(XkbLayoutObserverTest, BuildsFromTheServersKeymapAndFollowsLayoutChanges) {
  EXPECT_EQ(cache_->typingKey("a"), std::nullopt) << "nothing before observing starts";
  observer_->observeInputSourceChanges();
  EXPECT_EQ(cache_->typingKey("a"), (CompanionLayoutKey{0, 0}));
  EXPECT_EQ(cache_->typingKey("1"), (CompanionLayoutKey{18, 0}));

  ASSERT_EQ(server_.run("setxkbmap fr"), 0);
  // Only this lookup is polled; the two after it expect the rest of the fr tables to be in place
  // by then.
  EXPECT_TRUE(eventually([&] { return cache_->typingKey("1") == CompanionLayoutKey{18, runtime::kLayoutShiftFlag}; }, kWait));
  EXPECT_EQ(cache_->typingKey("a"), (CompanionLayoutKey{12, 0}));
  EXPECT_EQ(cache_->shortcutKey("1"), (CompanionLayoutKey{18, 0}));
}

TEST_F(XkbLayoutObserverTest, FollowsAGroupSwitchWithoutANewKeymap) {
  ASSERT_EQ(server_.run("setxkbmap -layout us,ru"), 0);
  observer_->observeInputSourceChanges();
  EXPECT_EQ(cache_->typingKey("c"), (CompanionLayoutKey{8, 0}));
  // The same keymap, another group.
  ASSERT_TRUE(testing::lockKeyboardGroup(server_.displayName(), 1));
  // U+0441 is the Cyrillic letter on key 8, the key that gave the Latin c before the switch.
  EXPECT_TRUE(eventually([&] { return cache_->typingKey("\u0441") == CompanionLayoutKey{8, 0}; }, kWait));
  EXPECT_EQ(observer_->currentLayout()->group(), 1u);
  EXPECT_EQ(cache_->typingKey("c"), std::nullopt);
  EXPECT_EQ(cache_->shortcutKey("c"), (CompanionLayoutKey{8, 0})) << "shortcuts keep the Latin letters";
}

TEST_F(XkbLayoutObserverTest, ObservingTwiceKeepsOneObserver) {
  observer_->observeInputSourceChanges();
  const auto builds = observer_->rebuildCount();
  observer_->observeInputSourceChanges();
  // The second call must not rebuild the tables, and the layout change below must still be
  // followed after it.
  EXPECT_EQ(observer_->rebuildCount(), builds);
  ASSERT_EQ(server_.run("setxkbmap de"), 0);
  EXPECT_TRUE(eventually([&] { return cache_->typingKey("z") == CompanionLayoutKey{16, 0}; }, kWait));
}

// Uses no fixture, because a display that cannot be opened needs no running server.
TEST(XkbLayoutObserverCreation, NamesTheDisplayItCannotOpen) {
  auto observer = XkbLayoutObserver::create(
      ":4095", std::make_shared<runtime::CompanionKeyboardLayoutCache>(makeIcuUnicodeText()));
  ASSERT_FALSE(observer);
  EXPECT_NE(observer.error().find(":4095"), std::string::npos);
}

}  // namespace
}  // namespace tandrel::platform::xkb
