/*
 * Checks that the companion menu's content turns a snapshot into the right rows, texts, switch
 * positions and sizes, and that its buttons report back through callbacks. A test builds the
 * content, edits the baseline snapshot, passes it to apply() and then reads widgets through
 * accessors or by object name. Clicks travel the other way, into the fixture's counters and
 * vectors. The clock is injected, so countdown texts depend on kNow and not on the time of the
 * run. Several tests apply a second snapshot to the same content, because updating in place is
 * part of the contract.
 */
#include <gmock/gmock.h>

#include <QAccessible>
#include <QAbstractButton>
#include <QLabel>

#include <chrono>
#include <string>
#include <vector>

#include "ui/companion_group.h"
#include "ui/companion_notice.h"
#include "support/xvfb_server.h"
#include "ui/companion_permission_row.h"
#include "ui/companion_placeholder_row.h"
#include "ui/companion_push_button.h"
#include "ui/companion_status_line.h"
#include "ui/companion_switch.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/menu/companion_menu_content.h"
#include "ui/menu/companion_menu_pairing_code.h"
#include "ui_rig/paint_log.h"
#include "ui_rig/shown_widget.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionMenuContent;
using ui::CompanionMenuSnapshot;
using app::CompanionPermissionState;

// One fixed instant serves both as the content's clock and as the base for expiry times. A code
// expiring at kNow + 299 s therefore reads 4:59 on every run.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));

// The baseline: both permissions granted, no device, no code, no error. Tests change just the
// fields they are about. A field not set here keeps the struct's default, so changing such a
// default can alter what these tests expect.
CompanionMenuSnapshot readySnapshot() {
  CompanionMenuSnapshot s;
  s.status = ui::CompanionStatusLinePolicy::Status::plain(ui::CompanionStatusLinePolicy::Status::Kind::ready);
  s.screenRecording = CompanionPermissionState::granted;
  s.accessibility = CompanionPermissionState::granted;
  s.canBeginPairing = true;
  s.isListenerEnabled = true;
  s.isUpdaterConfigured = true;
  s.canCheckForUpdates = true;
  return s;
}

// The index goes into both the identifier and the name, so entries differ: devices(2) gives fp0 /
// iPad 0 and fp1 / iPad 1. A count of 0 gives an empty list.
std::vector<CompanionMenuSnapshot::Device> devices(int count) {
  std::vector<CompanionMenuSnapshot::Device> list;
  for (int i = 0; i < count; ++i) list.push_back({"fp" + std::to_string(i), "iPad " + std::to_string(i), kNow});
  return list;
}

// Records what the menu asks for. The callbacks capture the fixture, which is sound because a
// test's content is a local of the test body and is destroyed before the fixture. They are set in
// the constructor so that they are in place before makeContent() passes actions_ on.
class MenuContentTest : public UiTest {
 protected:
  MenuContentTest() {
    actions_.setListenerEnabled = [this](bool on) { listenerValues_.push_back(on); };
    actions_.setOpenAtLogin = [this](bool on) { loginValues_.push_back(on); };
    actions_.beginPairing = [this] { ++pairings_; };
    actions_.quit = [this] { ++quits_; };
  }

  std::unique_ptr<CompanionMenuContent> makeContent() {
    // Opening the settings is a separate callback, not a member of actions_. The last argument is
    // the clock.
    return std::make_unique<CompanionMenuContent>(actions_, [this] { ++settingsOpened_; }, opener_,
                                                  [] { return kNow; });
  }

  template <typename T = QWidget>
  T* child(CompanionMenuContent& content, const char* name) {
    // Gives null when the name is missing and also when the named widget is not a T, so a typed
    // lookup checks the kind of widget too. Hidden widgets are found as well.
    return content.findChild<T*>(QString(name));
  }

  ui::CompanionMenuActions actions_;
  // Vectors rather than a last value, so that a test sees how often a switch reported as well as
  // what it reported.
  std::vector<bool> listenerValues_, loginValues_;
  int pairings_ = 0, quits_ = 0, settingsOpened_ = 0;
};

TEST_F(MenuContentTest, SectionsFollowTheSnapshotInPlace) {
  auto content = makeContent();
  ASSERT_TRUE(showOnScreen(*content));
  // These pointers are taken once, before any snapshot is applied, and used for every case below.
  // That works only as long as apply() shows and hides existing widgets instead of replacing them.
  QWidget* newCode = child(*content, "companion.menu.newCode");
  ASSERT_NE(newCode, nullptr);
  QWidget* code = child(*content, "companion.menu.pairingCode");
  ASSERT_NE(code, nullptr);
  QWidget* more = child(*content, "companion.menu.moreDevices");
  ASSERT_NE(more, nullptr);
  // Asks whether the widget would be visible if the content were, so the answer reflects the
  // hiding done inside the content and not the state of its window.
  const auto visible = [&](QWidget* w) { return w->isVisibleTo(content.get()); };

  struct Case {
    const char* name;
    std::function<void(CompanionMenuSnapshot&)> change;
    // The rows below fill these flags by position, so a new flag has to be added at the same place
    // in each row.
    bool setup, newCodeRow, codeBlock, moreRow, updaterNote, approval;
  };
  // One missing permission is enough for the setup group. A pairing code swaps the new-code row
  // for the code block, so those two are never expected together. The "six devices" are five
  // listed ones plus a moreDeviceCount of 1.
  const Case cases[] = {
      {"both granted, no device", [](CompanionMenuSnapshot&) {}, false, true, false, false, false, false},
      {"accessibility missing", [](CompanionMenuSnapshot& s) { s.accessibility = CompanionPermissionState::required; },
       true, true, false, false, false, false},
      {"six devices", [](CompanionMenuSnapshot& s) {
         s.devices = devices(5);
         s.moreDeviceCount = 1;
       }, false, true, false, true, false, false},
      {"a code", [](CompanionMenuSnapshot& s) { s.pairingCode = {{"482913", kNow + std::chrono::minutes(4)}}; },
       false, false, true, false, false, false},
      {"no updater, approval", [](CompanionMenuSnapshot& s) {
         s.isUpdaterConfigured = false;
         s.openAtLoginAwaitsApproval = true;
       }, false, true, false, false, true, true},
  };
  const QWidget* before = newCode;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the baseline while the content carries over from the case before. So
    // apply() must also undo: the code block shown for "a code" has to be gone again in the last
    // case.
    CompanionMenuSnapshot s = readySnapshot();
    c.change(s);
    content->apply(s);
    EXPECT_EQ(child(*content, "companion.menu.newCode"), before) << "widgets are never rebuilt";
    EXPECT_EQ(visible(&content->setupGroup()), c.setup);
    EXPECT_EQ(visible(newCode), c.newCodeRow);
    EXPECT_EQ(visible(code), c.codeBlock);
    EXPECT_EQ(visible(more), c.moreRow);
    EXPECT_EQ(visible(&content->thisMacGroup().noteLabel()), c.updaterNote);
    EXPECT_EQ(visible(child(*content, "companion.menu.allowLoginItem")), c.approval);
    EXPECT_EQ(content->width(), CompanionMenuContent::kWidth);
  }
}

// The content is not shown here; texts and names can be read without a screen. The identifiers
// include rows this snapshot does not call for, such as the pairing code, since they exist even
// while hidden.
TEST_F(MenuContentTest, TextsAndIdentifiersAreExact) {
  auto content = makeContent();
  CompanionMenuSnapshot s = readySnapshot();
  s.screenRecording = CompanionPermissionState::required;
  s.accessibility = CompanionPermissionState::required;
  s.devices = devices(5);
  // The row's text comes from this count and not from the length of the list: five devices and a
  // count of 2 give "2 more in Settings".
  s.moreDeviceCount = 2;
  s.isUpdaterConfigured = false;
  content->apply(s);
  for (const char* id : {"companion.menu.allowScreenRecording", "companion.menu.allowAccessibility",
                         "companion.menu.moreDevices", "companion.menu.newCode", "companion.menu.pairingCode",
                         "companion.menu.allowLoginItem", "companion.menu.allowConnections",
                         "companion.menu.openAtLogin", "companion.menu.checkForUpdates", "companion.menu.settings",
                         "companion.menu.quit"}) {
    SCOPED_TRACE(id);
    EXPECT_NE(child(*content, id), nullptr);
  }
  EXPECT_EQ(child<ui::CompanionPlaceholderRow>(*content, "companion.menu.moreDevices")
                ->findChild<QLabel*>()->text().toStdString(),
            "2 more in Settings");
  EXPECT_EQ(content->thisMacGroup().noteLabel().text().toStdString(),
            "Updates come with the package or build that installed this copy.");
  // The escaped bytes are the UTF-8 form of the single ellipsis character; three full stops would
  // not match.
  EXPECT_EQ(child<QAbstractButton>(*content, "companion.menu.checkForUpdates")->text().toStdString(),
            "Check for updates\xE2\x80\xA6");
  EXPECT_EQ(child<QAbstractButton>(*content, "companion.menu.settings")->text().toStdString(), "Settings\xE2\x80\xA6");
  EXPECT_EQ(child<QAbstractButton>(*content, "companion.menu.allowLoginItem")->text().toStdString(),
            "Allow in System Settings\xE2\x80\xA6");
  auto* screen = child<ui::CompanionPushButton>(*content, "companion.menu.allowScreenRecording");
  auto* accessibility = child<ui::CompanionPushButton>(*content, "companion.menu.allowAccessibility");
  EXPECT_EQ(screen->text().toStdString(), "Allow\xE2\x80\xA6");
  // With both permissions missing, just the first button is prominent, so that one next step
  // stands out.
  EXPECT_TRUE(screen->isProminent());
  EXPECT_FALSE(accessibility->isProminent());
  // Granting the first permission passes the prominence to the remaining one. The setup group
  // keeps its title, as accessibility is still required.
  s.screenRecording = CompanionPermissionState::granted;
  content->apply(s);
  EXPECT_TRUE(accessibility->isProminent());
  EXPECT_EQ(content->setupGroup().titleLabel().text().toStdString(), "Finish setup");
}

// A click reports the opposite of the state shown: connections are on, so false is sent; opening
// at login is off, so true is sent. Neither switch moves by itself. It keeps showing the snapshot
// until apply() brings a new value, so a change that fails leaves no wrong position behind.
TEST_F(MenuContentTest, SwitchEmitsTheNewValueButShowsTheSnapshots) {
  auto content = makeContent();
  ASSERT_TRUE(showOnScreen(*content));
  CompanionMenuSnapshot s = readySnapshot();
  content->apply(s);
  content->allowConnections().toggle().click();
  content->openAtLogin().toggle().click();
  EXPECT_EQ(listenerValues_, std::vector<bool>{false});
  EXPECT_EQ(loginValues_, std::vector<bool>{true});
  EXPECT_TRUE(content->allowConnections().isOn());
  EXPECT_FALSE(content->openAtLogin().isOn());
  s.isListenerEnabled = false;
  content->apply(s);
  EXPECT_FALSE(content->allowConnections().isOn());
}

TEST_F(MenuContentTest, ErrorNoticesAndDeviceRowsAreKeptByIdentity) {
  auto content = makeContent();
  CompanionMenuSnapshot s = readySnapshot();
  s.errorMessages = {"A", "B"};
  content->apply(s);
  // Kept to compare addresses after the next apply(). Going from A, B to B, C, the notice for B
  // moves from index 1 to index 0 and must be the same object. The one for A is not touched again,
  // since its message has gone.
  const std::vector<ui::CompanionNotice*> first = content->errorNotices();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->messageLabel()->text(), "A");
  s.errorMessages = {"B", "C"};
  content->apply(s);
  const std::vector<ui::CompanionNotice*> second = content->errorNotices();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[1]) << "the notice for B is the same widget";
  EXPECT_EQ(second[1]->messageLabel()->text(), "C");
}

TEST_F(MenuContentTest, WidthStaysFixedWhileHeightFollowsTheText) {
  auto content = makeContent();
  CompanionMenuSnapshot s = readySnapshot();
  s.pairingCode = {{"482913", kNow}};  // no wrapping text shown at all
  content->apply(s);
  // Measured before the long texts arrive. The code stays in the snapshot, so the growth checked
  // below comes from the error and the device name.
  const int shortHeight = content->heightForWidth(CompanionMenuContent::kWidth);
  EXPECT_GT(shortHeight, 300);
  // The run of 600 letters offers no space to break at, which makes it the hard case for a fixed
  // width; the words after it wrap normally.
  s.errorMessages = {std::string(600, 'x') + " and a very long error text that must wrap onto many lines"};
  s.devices = {{"fp", std::string(200, 'D'), kNow}};
  content->apply(s);
  ASSERT_TRUE(showOnScreen(*content));
  EXPECT_EQ(content->width(), CompanionMenuContent::kWidth);
  EXPECT_GT(content->heightForWidth(CompanionMenuContent::kWidth), shortHeight);
  for (QWidget* w : content->findChildren<QWidget*>()) {
    if (w->isVisible()) {
      // Maps the point just past the widget's right edge into the content's coordinates. A widget
      // ending exactly at the edge gives kWidth, hence "less or equal". Hidden widgets are skipped
      // because their geometry need not be up to date.
      EXPECT_LE(w->mapTo(content.get(), QPoint(w->width(), 0)).x(), CompanionMenuContent::kWidth);
    }
  }
}

TEST_F(MenuContentTest, TheSelectedCodeIsDrawnInTheHighlight) {
  auto content = makeContent();
  CompanionMenuSnapshot s = readySnapshot();
  s.pairingCode = {{"482913", kNow + std::chrono::seconds(299)}};
  content->apply(s);
  ASSERT_TRUE(showOnScreen(*content));
  ui::CompanionTextLabel& code = content->pairingCode().codeLabel();
  // Checked before selecting as well, so that the later result can be put down to the selection.
  EXPECT_FALSE(paintsHighlight(code));
  code.setSelection(0, 6);
  EXPECT_EQ(code.selectedText(), QStringLiteral("482913"));
  EXPECT_TRUE(paintsHighlight(code)) << "a selection you can see";
}

TEST_F(MenuContentTest, CodeBlockShowsDigitsAndItsOwnNewCode) {
  auto content = makeContent();
  CompanionMenuSnapshot s = readySnapshot();
  s.pairingCode = {{"482913", kNow + std::chrono::seconds(299)}};
  s.canBeginPairing = false;
  content->apply(s);
  ui::CompanionMenuPairingCode& block = content->pairingCode();
  EXPECT_EQ(block.codeLabel().text().toStdString(), "482913");
  // The accessible name separates the digits, so the code is not announced as one large number.
  EXPECT_EQ(block.codeLabel().accessibleName().toStdString(), "4 8 2 9 1 3");
  EXPECT_TRUE(block.codeLabel().textInteractionFlags() & Qt::TextSelectableByMouse);
  // A QFont reports -1 for the pixel size when it was set in points, and the reverse. This takes
  // whichever unit is in use.
  EXPECT_EQ(block.codeLabel().font().pixelSize() > 0 ? block.codeLabel().font().pixelSize()
                                                     : block.codeLabel().font().pointSize(),
            25);
  EXPECT_TRUE(block.codeLabel().font().bold());
  // 299 s is 4 × 60 + 59, hence 4:59.
  EXPECT_EQ(block.expiry().text().toStdString(), "Expires in 4:59 \xC2\xB7 works once");
  ASSERT_TRUE(showOnScreen(*content));
  EXPECT_EQ(block.expiry().shownText(), block.expiry().text()) << "the whole line fits";
  EXPECT_FALSE(block.newCodeButton().isEnabled());
  // The same code applied again with pairing allowed enables the block's button, and its click
  // goes to the same beginPairing action.
  s.canBeginPairing = true;
  content->apply(s);
  block.newCodeButton().click();
  EXPECT_EQ(pairings_, 1);
  child<QAbstractButton>(*content, "companion.menu.quit")->click();
  child<QAbstractButton>(*content, "companion.menu.settings")->click();
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(settingsOpened_, 1);
}

// Each second the code's expiry line shows a new time: it repaints itself
// alone, not the devices' card or the window under it.
TEST_F(MenuContentTest, ANewTimeRepaintsTheExpiryLineAlone) {
  // A clock the test can move, unlike the fixed one in makeContent(). It is declared before the
  // content, whose clock refers to it.
  auto now = kNow;
  CompanionMenuContent content(actions_, [] {}, opener_, [&now] { return now; });
  CompanionMenuSnapshot s = readySnapshot();
  s.pairingCode = {{"482913", kNow + std::chrono::seconds(299)}};
  content.apply(s);
  ASSERT_TRUE(showOnScreen(content));
  ui::PairingQRExpiry& expiry = content.pairingCode().expiry();
  PaintLog log;
  // The condition is never true, so this handles events for the full 100 ms. Paints left over from
  // showing the window land in the log now and are then cleared; otherwise they would count
  // against the refresh.
  QtTestApplication::processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  log.clear();

  now += std::chrono::seconds(1);
  expiry.refresh();
  ASSERT_EQ(expiry.text().toStdString(), "Expires in 4:58 \xC2\xB7 works once");
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return log.painted.count(&expiry) != 0; }))
      << "the new time was never painted";
  // Other widgets may be painted later than the expiry line, so events run a little longer before
  // the log is judged.
  QtTestApplication::processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_THAT(log.paintedBeyond([&expiry](const QWidget& widget) { return &widget == &expiry; }), ::testing::IsEmpty())
      << "painted again";
}

TEST_F(MenuContentTest, CodeBlockIsOneAccessibilityGroupOfItsFourParts) {
  auto content = makeContent();
  CompanionMenuSnapshot s = readySnapshot();
  s.pairingCode = {{"482913", kNow + std::chrono::seconds(299)}};
  content->apply(s);
  ASSERT_TRUE(showOnScreen(*content));
  ui::CompanionMenuPairingCode& block = content->pairingCode();
  QAccessibleInterface* group = QAccessible::queryAccessibleInterface(&block);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->role(), QAccessible::Grouping);
  std::vector<std::string> names;
  // The order of the children is part of the check: heading, digits, expiry, button.
  for (int i = 0; i < group->childCount(); ++i) names.push_back(group->child(i)->text(QAccessible::Name).toStdString());
  EXPECT_EQ(names, (std::vector<std::string>{"Enter this code in Tandrel", "4 8 2 9 1 3",
                                             "Expires in 4:59 \xC2\xB7 works once", "New code"}));
  // The link has to hold upwards too: starting from the label, assistive technology must arrive at
  // the same group.
  EXPECT_EQ(QAccessible::queryAccessibleInterface(&block.codeLabel())->parent(), group);
}

}  // namespace
}  // namespace tandrel::testing
