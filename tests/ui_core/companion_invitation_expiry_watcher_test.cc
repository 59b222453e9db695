/*
 * Drives the invitation expiry watcher through virtual time: an invitation runs out, is replaced
 * or is hidden, and the tests check which id is reported as expired, whether a wait is pending and
 * how often the watcher called back. A fake wall clock and a manual scheduler stand behind it,
 * normally moved together. The last test moves them apart to show that the wall clock, not the
 * length of the wait, decides.
 */
#include "ui/core/companion_invitation_expiry_watcher.h"

#include <gtest/gtest.h>

#include "base/manual_executor.h"
#include "fakes/base/fake_wall_clock.h"

namespace tandrel::ui {
namespace {

using std::chrono::seconds;
using Invitation = CompanionInvitationExpiryWatcher::Invitation;

// Virtual time moves the wall clock and the executor together.
class ExpiryWatcherTest : public ::testing::Test {
 protected:
  void advance(seconds by) {
    // The clock moves first because a wait that ends during the scheduler's advance reads it; in
    // the other order an invitation would still look unexpired when its wait ran out.
    clock_.advance(by);
    scheduler_.advance(by);
  }
  Invitation invitation(std::string id, seconds left) { return {std::move(id), clock_.now() + left}; }

  base::ManualScheduler scheduler_;
  base::ManualExecutor& executor_ = scheduler_.makeExecutor();
  testing::FakeWallClock clock_;
  int changes_ = 0;
  // Declared last: it is built from the executor and clock above, and its callback counts into
  // changes_.
  CompanionInvitationExpiryWatcher watcher_{executor_, clock_, [this] { ++changes_; }};
};

TEST_F(ExpiryWatcherTest, AnExpiredInvitationIsHiddenAtOnce) {
  watcher_.setInvitation(invitation("a", seconds(-1)));
  watcher_.setShown(true);
  EXPECT_EQ(watcher_.expiredInvitationID(), "a");
  EXPECT_EQ(changes_, 1);
  EXPECT_FALSE(watcher_.isWaiting());
}

TEST_F(ExpiryWatcherTest, HidesAtTheExpiryAndANewIdShowsAtOnce) {
  watcher_.setShown(true);
  watcher_.setInvitation(invitation("a", seconds(300)));
  advance(seconds(299));
  EXPECT_FALSE(watcher_.expiredInvitationID());
  advance(seconds(1));
  EXPECT_EQ(watcher_.expiredInvitationID(), "a");
  watcher_.setInvitation(invitation("b", seconds(300)));
  EXPECT_NE(watcher_.expiredInvitationID(), "b");
  EXPECT_TRUE(watcher_.isWaiting());
}

TEST_F(ExpiryWatcherTest, ANewCodeCancelsTheOldWait) {
  watcher_.setShown(true);
  watcher_.setInvitation(invitation("a", seconds(100)));
  advance(seconds(50));
  watcher_.setInvitation(invitation("b", seconds(300)));
  advance(seconds(60));  // past a's expiry
  EXPECT_FALSE(watcher_.expiredInvitationID());
  EXPECT_EQ(changes_, 0);
  // b was set at 50 s with 300 s left, and 50 + 60 + 240 = 350 is its expiry to the second.
  advance(seconds(240));
  EXPECT_EQ(watcher_.expiredInvitationID(), "b");
}

TEST_F(ExpiryWatcherTest, HidingCancelsAndShowingAfterTheExpiryHidesAtOnce) {
  watcher_.setShown(true);
  watcher_.setInvitation(invitation("a", seconds(100)));
  watcher_.setShown(false);
  EXPECT_FALSE(watcher_.isWaiting());
  advance(seconds(200));
  EXPECT_FALSE(watcher_.expiredInvitationID());
  EXPECT_EQ(changes_, 0);
  watcher_.setShown(true);
  EXPECT_EQ(watcher_.expiredInvitationID(), "a");
}

TEST_F(ExpiryWatcherTest, AWaitThatEndsEarlyDecidesAgainFromTheWallClock) {
  watcher_.setShown(true);
  watcher_.setInvitation(invitation("a", seconds(100)));
  // The wall clock was set back by 50 s while waiting: not expired yet.
  clock_.advance(seconds(50));
  // The 100 s wait ends with the clock at 50 s, so a has 50 s left and a new wait starts.
  scheduler_.advance(seconds(100));
  EXPECT_FALSE(watcher_.expiredInvitationID());
  EXPECT_TRUE(watcher_.isWaiting());
  advance(seconds(50));
  EXPECT_EQ(watcher_.expiredInvitationID(), "a");
}

}  // namespace
}  // namespace tandrel::ui
