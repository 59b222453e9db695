/*
 * Shows the kit's widgets on an X server and checks what they draw, what they tell screen readers
 * and how they answer real pointer input. The usual path is to fill a sheet, show it, take a
 * widget's screen rectangle, click there and run the event loop until the effect arrives. Screen
 * rectangles are therefore read only after showOnScreen() has succeeded. Drawings are compared
 * with theme colours or with a second drawing of the same thing. The countdown tests mostly hand
 * the widget a clock that reads a local variable: the time it sees moves when the test says so,
 * while its timers still run in real time.
 */
#include <QAbstractButton>
#include <QAccessible>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <filesystem>
#include <iterator>
#include <set>

#include "fakes/ui/fake_url_opener.h"
#include "shell/gallery/gallery_fixtures.h"
#include "support/xvfb_server.h"
#include "ui/companion_action_row.h"
#include "ui/companion_app_icon.h"
#include "ui/companion_card_frame.h"
#include "ui/companion_device_row.h"
#include "ui/companion_group.h"
#include "ui/companion_group_divider.h"
#include "ui/companion_link_button.h"
#include "ui/companion_notice.h"
#include "ui/companion_permission_row.h"
#include "ui/companion_placeholder_row.h"
#include "ui/companion_push_button.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_row_value.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_status_line.h"
#include "ui/companion_switch.h"
#include "ui/companion_symbols.h"
#include "ui/companion_text_label.h"
#include "ui/companion_theme.h"
#include "ui/companion_toggle_row.h"
#include "ui/pairing_qr_expiry.h"
#include "ui_rig/paint_log.h"
#include "ui_rig/screen_capture.h"
#include "ui_rig/shown_widget.h"
#include "ui_test_fixture.h"

namespace tandrel::testing {
namespace {

using ui::CompanionThemeColor;

// Turns a theme colour into a QColor, alpha included. paints() compares with QColor::rgb(), which
// is opaque, so the alpha plays no part there.
QColor token(CompanionThemeColor color, ui::CompanionAppearance appearance) {
  const ui::Rgba rgba = ui::companionThemeColor(color, appearance);
  return QColor(rgba.red, rgba.green, rgba.blue, rgba.alpha);
}

// Whether the widget's own drawing holds `color` anywhere (within 8).
bool paints(QWidget& widget, const QColor& color) {
  return regionContainsColor(grabImage(widget), QRect(QPoint(0, 0), widget.size()), color.rgb(), 8);
}

// Counts the layout requests a widget receives.
class LayoutRequests : public QObject {
 public:
  explicit LayoutRequests(QWidget& widget) { widget.installEventFilter(this); }
  int count = 0;

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest) ++count;
    // False passes the event on, so the watched widget still lays itself out as it would without
    // the counter.
    return false;
  }
};

class KitWidgetsTest : public UiTest {};

// The model is known only from the device's name, so the test varies the name: capitals, a name
// too long for the row, and a rename of a row already on screen.
TEST_F(KitWidgetsTest, DeviceRowShowsItsModelSymbolAndCutsALongNameInItsMiddle) {
  QWidget sheet;
  sheet.setFixedWidth(300);
  // The layout belongs to the sheet, and addWidget() makes the rows the sheet's children. They are
  // deleted with it, which is why the tests create them with a plain new.
  auto* layout = new QVBoxLayout(&sheet);
  // The capitals check that the symbol is picked without regard to case. The escaped bytes are the
  // UTF-8 form of the curly apostrophe, expected back below as U+2019.
  auto* phone = new ui::CompanionDeviceRow("anna\xE2\x80\x99s IPHONE");
  auto* tablet = new ui::CompanionDeviceRow("Studio iPad Pro of the Design Team on the Third Floor (12.9-inch)");
  layout->addWidget(phone);
  layout->addWidget(tablet);
  ASSERT_TRUE(showOnScreen(sheet));
  EXPECT_EQ(phone->symbol().property("symbolName").toString(), "iphone");
  EXPECT_EQ(tablet->symbol().property("symbolName").toString(), "ipad");
  EXPECT_EQ(phone->nameLabel().shownText(), "anna\u2019s IPHONE");
  // The name is too long for a sheet 300 pixels wide. Both ends must survive around the ellipsis,
  // U+2026, because the end holds the size that tells similar tablets apart.
  const QString shown = tablet->nameLabel().shownText();
  EXPECT_TRUE(shown.startsWith("Studio iPad")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith("(12.9-inch)")) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
  // Screen readers get the whole name.
  EXPECT_EQ(tablet->accessibleName(), "Studio iPad Pro of the Design Team on the Third Floor (12.9-inch)");
  // A rename picks the symbol anew: the same row goes from "ipad" to "iphone".
  tablet->setName("My iPhone");
  EXPECT_EQ(tablet->symbol().property("symbolName").toString(), "iphone");
}

TEST_F(KitWidgetsTest, DisabledActionRowIgnoresARealClickAndAPressedOneIsDimmed) {
  QWidget sheet;
  sheet.setFixedWidth(300);
  auto* layout = new QVBoxLayout(&sheet);
  // Each row has its own counter, so a click that lands on the wrong row can't pass for the right
  // one.
  int enabledRuns = 0, disabledRuns = 0;
  auto* enabled = new ui::CompanionActionRow("plus", "New code", [&enabledRuns] { ++enabledRuns; });
  auto* disabled =
      new ui::CompanionActionRow("arrow.down.circle", "Check for updates\u2026", [&disabledRuns] { ++disabledRuns; });
  disabled->setEnabled(false);
  layout->addWidget(enabled);
  layout->addWidget(disabled);
  ASSERT_TRUE(showOnScreen(sheet));
  EXPECT_EQ(enabled->property("symbolName").toString(), "plus");
  EXPECT_EQ(enabled->accessibleName(), "New code");

  const QColor accent = token(CompanionThemeColor::accent, ui::CompanionAppearance::light);
  EXPECT_TRUE(paints(*enabled, accent));
  EXPECT_FALSE(paints(*disabled, accent));

  // The whole row is the hit area: click its far right, past the title.
  const QRect target = screenRect(*enabled);
  // QRect::right() is the last column inside the rectangle, so the click lands four pixels in from
  // the row's edge.
  ASSERT_TRUE(clickAt(display(), QPoint(target.right() - 4, target.center().y())));
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return enabledRuns == 1; }));
  ASSERT_TRUE(clickAt(display(), screenRect(*disabled).center()));
  // An ignored click gives no signal to wait for. The condition stays false on purpose, so events
  // are handled for the full 300 ms and a wrong run has time to show up.
  QtTestApplication::processEventsUntil([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(disabledRuns, 0);

  // Held down, the label is drawn at 75 %: the full accent is gone.
  ASSERT_TRUE(pressAt(display(), screenRect(*enabled).center()));
  // The press travels through the X server, so the button is down only once its event has been
  // handled; the colour is checked after that.
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return enabled->isDown(); }));
  EXPECT_FALSE(paints(*enabled, accent));
  ASSERT_TRUE(releaseButton(display()));
  // Releasing inside the row completes a second click, so the counter goes from 1 to 2. Waiting
  // for the raised state as well makes sure the next drawing isn't the dimmed one.
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return !enabled->isDown() && enabledRuns == 2; }));
  EXPECT_TRUE(paints(*enabled, accent));
}

// Builds four notices, two without an action, one with a link and one with a button, and checks
// that the accessors of absent parts return null. The two actions are then set off by real clicks.
TEST_F(KitWidgetsTest, NoticeHasOnlyThePartsItIsGivenAndItsActionsReachTheirTargets) {
  // The opener and the counter are declared before the sheet. Locals are destroyed in reverse
  // order, so both outlive the notices that refer to them.
  FakeUrlOpener opener;
  int stops = 0;
  QWidget sheet;
  sheet.setFixedWidth(340);
  auto* layout = new QVBoxLayout(&sheet);
  auto* error = new ui::CompanionNotice(ui::errorNotice("Connections stopped because of an error."), opener);
  auto* local = new ui::CompanionNotice(ui::localNetworkNotice(), opener);
  auto* tailscale = new ui::CompanionNotice(ui::tailscaleNotice(std::nullopt), opener);
  auto* test = new ui::CompanionNotice(ui::streamingTestNotice([&stops] { ++stops; }), opener);
  for (QWidget* notice : {static_cast<QWidget*>(error), static_cast<QWidget*>(local), static_cast<QWidget*>(tailscale),
                          static_cast<QWidget*>(test)})
    layout->addWidget(notice);
  ASSERT_TRUE(showOnScreen(sheet));

  for (auto* bare : {error, local}) {
    // The search covers buttons of any kind among the children, so an action that the two
    // accessors below don't report would be found as well.
    EXPECT_TRUE(bare->findChildren<QAbstractButton*>().isEmpty());
    EXPECT_EQ(bare->button(), nullptr);
    EXPECT_EQ(bare->link(), nullptr);
  }
  // Without a title the message is primary body text; with one, dimmed subheadline.
  ASSERT_NE(error->messageLabel(), nullptr);
  EXPECT_EQ(error->titleLabel(), nullptr);
  EXPECT_EQ(error->messageLabel()->textStyle(), ui::CompanionTextStyle::body);
  EXPECT_EQ(error->messageLabel()->colorToken(), CompanionThemeColor::primaryText);
  EXPECT_EQ(local->messageLabel()->textStyle(), ui::CompanionTextStyle::subheadline);
  EXPECT_EQ(local->messageLabel()->colorToken(), CompanionThemeColor::secondaryText);
  EXPECT_EQ(error->symbol().property("symbolName").toString(), "exclamationmark.triangle.fill");
  EXPECT_EQ(local->symbol().property("symbolName").toString(), "wifi");

  ASSERT_NE(tailscale->link(), nullptr);
  EXPECT_EQ(tailscale->button(), nullptr);
  ASSERT_TRUE(clickAt(display(), screenRect(*tailscale->link()).center()));
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return !opener.opened.empty(); }));
  // The whole list is compared, so one click must open exactly one address.
  EXPECT_EQ(opener.opened, std::vector<std::string>{"https://tailscale.com/download/linux"});

  ASSERT_NE(test->button(), nullptr);
  EXPECT_EQ(test->link(), nullptr);
  EXPECT_EQ(test->button()->text(), "Stop");
  ASSERT_TRUE(clickAt(display(), screenRect(*test->button()).center()));
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return stops == 1; }));

  // Long texts wrap to their full height; nothing is cut.
  for (auto* label : {tailscale->titleLabel(), tailscale->messageLabel(), local->messageLabel()}) {
    SCOPED_TRACE(label->text().toStdString());
    // heightForWidth() is the height the text needs when wrapped at the label's present width; a
    // smaller height would cut off lines.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    // More than one line's height proves that the text did wrap. Without this, a text that fits on
    // a single line would satisfy the check above too.
    EXPECT_GT(label->height(), label->fontMetrics().height());
  }
}

TEST_F(KitWidgetsTest, TailscaleDownloadAddressIsAValidHttpsAddress) {
  // Strict mode rejects a malformed address, where Qt's default mode would quietly repair some
  // mistakes and hide them from this test. The length is passed along, so the text needs no
  // terminating zero.
  const QUrl address(QString::fromUtf8(ui::kTailscaleDownloadURL.data(), ui::kTailscaleDownloadURL.size()),
                     QUrl::StrictMode);
  EXPECT_TRUE(address.isValid()) << address.errorString().toStdString();
  EXPECT_EQ(address.scheme(), "https");
  EXPECT_EQ(address.host(), "tailscale.com");
}

// Takes one row through its states with setState() and checks that the button and the "Granted"
// value take turns, with the same button object kept throughout.
TEST_F(KitWidgetsTest, PermissionRowNeverShowsAButtonWhileGrantedAndUpdatesInPlace) {
  int allows = 0;
  QWidget sheet;
  sheet.setFixedWidth(340);
  auto* layout = new QVBoxLayout(&sheet);
  // The two flags are granted and prominent, in the same order as in setState(). The row starts
  // out not granted, with a prominent button.
  auto* row = new ui::CompanionPermissionRow("rectangle.inset.filled.badge.record", "Screen Recording", false, true,
                                             QString("companion.menu.allowScreenRecording"), [&allows] { ++allows; });
  layout->addWidget(row);
  ASSERT_TRUE(showOnScreen(sheet));
  // The address is kept for the last check: the state changes in between may hide or restyle the
  // button but must not replace it.
  ui::CompanionPushButton* button = &row->allowButton();
  EXPECT_EQ(button->objectName(), "companion.menu.allowScreenRecording");
  EXPECT_EQ(button->text(), "Allow\xE2\x80\xA6");
  // The visible text doesn't say what is being allowed, so the accessible name adds the
  // permission's title.
  EXPECT_EQ(button->accessibleName(), "Allow Screen Recording");
  EXPECT_TRUE(button->isProminent());
  EXPECT_TRUE(button->isVisible());
  EXPECT_FALSE(row->grantedValue().isVisible());
  ASSERT_TRUE(clickAt(display(), screenRect(*button).center()));
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return allows == 1; }));
  row->setState(false, false);
  EXPECT_FALSE(button->isProminent());
  // Granted wins over prominent: with either value of the second flag the button is hidden and the
  // value is shown.
  for (const bool prominent : {false, true}) {
    SCOPED_TRACE(prominent);
    row->setState(true, prominent);
    EXPECT_FALSE(button->isVisible());
    EXPECT_TRUE(row->grantedValue().isVisible());
    EXPECT_EQ(row->grantedValue().textLabel().text(), "Granted");
    EXPECT_TRUE(row->grantedValue().check().isVisible());
    EXPECT_EQ(row->grantedValue().check().property("symbolName").toString(), "checkmark.circle.fill");
  }
  EXPECT_EQ(&row->allowButton(), button);
}

// The row passes its title and object name on to the switch inside it, since the switch is what a
// screen reader or a test looks for.
TEST_F(KitWidgetsTest, ToggleRowSwitchIsNamedByItsTitleAndReportsARealClick) {
  QWidget sheet;
  sheet.setFixedWidth(340);
  auto* layout = new QVBoxLayout(&sheet);
  auto* row = new ui::CompanionToggleRow("Allow connections", QString("companion.menu.allowConnections"));
  std::vector<bool> changes;
  row->setOnChange([&changes](bool on) { changes.push_back(on); });
  layout->addWidget(row);
  ASSERT_TRUE(showOnScreen(sheet));
  EXPECT_EQ(row->toggle().objectName(), "companion.menu.allowConnections");
  EXPECT_EQ(row->toggle().accessibleName(), "Allow connections");
  // Setting the switch from code doesn't call the change handler, so a state pushed in by the
  // program isn't mistaken for the user's choice. The drawing must follow all the same.
  row->setOn(true);
  EXPECT_TRUE(changes.empty());
  EXPECT_TRUE(paints(row->toggle(), token(CompanionThemeColor::tint, ui::CompanionAppearance::light)));
  ASSERT_TRUE(clickAt(display(), screenRect(row->toggle()).center()));
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return !changes.empty(); }));
  // The switch was on, so the click turns it off: the handler hears the new state, false, and
  // hears it once.
  EXPECT_EQ(changes, std::vector<bool>{false});
}

// Changes the look while the sheet is on screen. The widgets must repaint in the new colours and
// stay the same objects, so that pointers to them remain valid.
TEST_F(KitWidgetsTest, PaletteSwitchChangesTheAccentWithoutRebuildingAWidget) {
  std::unique_ptr<QWidget> sheet = buildFixture("kit");
  ASSERT_TRUE(showOnScreen(*sheet));
  const QList<QWidget*> before = sheet->findChildren<QWidget*>();
  auto* row = sheet->findChild<ui::CompanionActionRow*>("kit.action.enabled");
  ASSERT_NE(row, nullptr);
  EXPECT_TRUE(paints(*row, token(CompanionThemeColor::accent, ui::CompanionAppearance::light)));

  ui::applyReproducibleLook(ui::CompanionAppearance::dark);
  // This gives the palette change and the repaints it causes 100 ms to be handled before the
  // colours are read.
  QtTestApplication::processEventsUntil([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ui::CompanionTheme::appearance(row->palette()), ui::CompanionAppearance::dark);
  EXPECT_TRUE(paints(*row, token(CompanionThemeColor::accent, ui::CompanionAppearance::dark)));
  // The old accent must be gone as well; if it were still there, part of the row would have kept a
  // colour from before the change.
  EXPECT_FALSE(paints(*row, token(CompanionThemeColor::accent, ui::CompanionAppearance::light)));
  const QList<QWidget*> after = sheet->findChildren<QWidget*>();
  // The pointers are compared as sets, so only added or replaced widgets count and a different
  // order of children doesn't.
  EXPECT_EQ(std::set<QWidget*>(before.begin(), before.end()), std::set<QWidget*>(after.begin(), after.end()));
  EXPECT_EQ(sheet->findChild<ui::CompanionActionRow*>("kit.action.enabled"), row);
}

TEST_F(KitWidgetsTest, GroupNoteWrapsToItsFullTextAndABareGroupIsOnlyTheCard) {
  QWidget sheet;
  sheet.setFixedWidth(340);
  auto* layout = new QVBoxLayout(&sheet);
  auto* noted = new ui::CompanionGroup(QString("This computer"),
                                       QString("Your iPad or iPhone can only reach this computer while the Companion is "
                                               "running. This computer then shows up in Tandrel by itself."));
  noted->addRow(new ui::CompanionPlaceholderRow("No devices yet"));
  // Without a title and a note the two labels can still be reached through their accessors, but
  // they stay hidden.
  auto* bare = new ui::CompanionGroup(std::nullopt, std::nullopt);
  bare->addRow(new ui::CompanionPlaceholderRow("No devices yet"));
  layout->addWidget(noted);
  layout->addWidget(bare);
  ASSERT_TRUE(showOnScreen(sheet));
  const ui::CompanionTextLabel& note = noted->noteLabel();
  // At least two lines' height shows that the note wrapped; the next check shows that the wrapped
  // text has all the room it needs.
  EXPECT_GE(note.height(), 2 * note.fontMetrics().height());
  EXPECT_GE(note.height(), note.heightForWidth(note.width()));
  EXPECT_EQ(noted->titleLabel().text(), "This computer");
  EXPECT_FALSE(bare->titleLabel().isVisible());
  EXPECT_FALSE(bare->noteLabel().isVisible());
  // Equal heights mean that the hidden title and note leave no gap above or below the card.
  EXPECT_EQ(bare->height(), bare->card().height());
}

// One widget serves both forms. The tone decides whether it is a dot of 8 pixels or a spinner of
// 12, and a switch shared by all indicators stops the spinners so that screenshots don't depend on
// the moment they are taken.
TEST_F(KitWidgetsTest, IndicatorIsADotOrASpinnerThatTestsCanFreeze) {
  // The setting is static and outlives a test, so spinning is turned on here and not left to what
  // an earlier test chose.
  ui::CompanionStatusIndicator::setSpinnersFrozen(false);
  QWidget sheet;
  auto* layout = new QVBoxLayout(&sheet);
  auto* dot = new ui::CompanionStatusIndicator(ui::CompanionStatusTone::warning);
  auto* spinner = new ui::CompanionStatusIndicator(ui::CompanionStatusTone::progress);
  layout->addWidget(dot);
  layout->addWidget(spinner);
  ASSERT_TRUE(showOnScreen(sheet));
  EXPECT_EQ(dot->size(), QSize(8, 8));
  EXPECT_EQ(spinner->size(), QSize(12, 12));
  EXPECT_EQ(dot->property("tone").toString(), "warning");
  EXPECT_EQ(spinner->property("tone").toString(), "progress");
  EXPECT_FALSE(dot->isSpinning());
  EXPECT_TRUE(spinner->isSpinning());
  EXPECT_TRUE(paints(*dot, token(CompanionThemeColor::warning, ui::CompanionAppearance::light)));
  ui::CompanionStatusIndicator::setSpinnersFrozen(true);
  // The same tone is set again after freezing and only then is the spinner checked, so the test
  // says nothing about a spinner between the two calls.
  spinner->setTone(ui::CompanionStatusTone::progress);
  EXPECT_FALSE(spinner->isSpinning());
  spinner->setTone(ui::CompanionStatusTone::success);
  // Going from progress to success turns the spinner into a dot in place, from 12 pixels to 8.
  EXPECT_EQ(spinner->size(), QSize(8, 8));
}

TEST_F(KitWidgetsTest, ExpiryLineFollowsTheWallClock) {
  using namespace std::chrono;
  // The widget reads this variable through the lambda's reference, so moving it moves the widget's
  // clock. It must outlive the line that reads it.
  auto now = system_clock::time_point(seconds(1'800'000'000));
  QWidget sheet;
  auto* expiry = new ui::PairingQRExpiry(now + seconds(299), [&now] { return now; });
  (new QVBoxLayout(&sheet))->addWidget(expiry);
  // 299 seconds are 4 minutes and 59 seconds.
  EXPECT_EQ(expiry->text(), "Expires in 4:59 \xC2\xB7 works once");
  EXPECT_EQ(expiry->font().pixelSize(), 11);
  EXPECT_GE(expiry->minimumSizeHint().height(), 14);
  ASSERT_TRUE(showOnScreen(sheet));
  // 299 s less 234.1 s leaves 64.9 s, shown as 1:04: the started second is dropped, not rounded
  // up. Nothing calls refresh() here, so the line's own timer has to notice the change.
  now += milliseconds(234'100);
  EXPECT_TRUE(QtTestApplication::processEventsUntil(
      [&] { return expiry->text() != "Expires in 4:59 \xC2\xB7 works once"; }, seconds(10)));
  EXPECT_EQ(expiry->text(), "Expires in 1:04 \xC2\xB7 works once");
  now += hours(1);
  // refresh() reads the clock at once. The expiry is now long past, and the text stops at 0:00
  // instead of going negative.
  expiry->refresh();
  EXPECT_EQ(expiry->text(), "Expires in 0:00 \xC2\xB7 works once");
}

// One timer, due when the text next changes; none while the line is hidden,
// by itself or with its window.
TEST_F(KitWidgetsTest, ExpiryLineWakesOnlyWhenItsTextChangesAndOnlyWhileShown) {
  using namespace std::chrono;
  const auto start = system_clock::time_point(seconds(1'800'000'000));
  auto now = start;
  int clockReads = 0;
  QWidget sheet;
  auto* expiry = new ui::PairingQRExpiry(start + milliseconds(299'250), [&] {
    ++clockReads;
    return now;
  });
  (new QVBoxLayout(&sheet))->addWidget(expiry);
  EXPECT_EQ(expiry->nextRefresh(), std::nullopt) << "never shown";
  // Building the line may read the clock, so the count so far is the baseline and only later reads
  // matter.
  const int readsWhileHidden = clockReads;
  // With 299.25 s left a timer would be due after 250 ms, so one that ran while hidden would show
  // up within these 700 ms.
  QtTestApplication::processEventsUntil([] { return false; }, milliseconds(700));
  EXPECT_EQ(clockReads, readsWhileHidden) << "the clock is not read while hidden";

  ASSERT_TRUE(showOnScreen(sheet));
  EXPECT_EQ(expiry->nextRefresh(), milliseconds(250)) << "4:59 turns into 4:58 a quarter second from now";

  // A time left and the wait that must follow from it. The wait is the part beyond the last whole
  // second: 5,999 ms gives 999 and 60,001 ms gives 1. With nothing left over, or once expired, it
  // is a full second and not zero, because a zero timer would fire without pause.
  struct Case {
    const char* description;
    milliseconds left;
    milliseconds wait;
  };
  const Case cases[] = {
      {"a whole second left over", seconds(120), seconds(1)},
      {"just past a whole second", milliseconds(60'001), milliseconds(1)},
      {"most of a second", milliseconds(5'999), milliseconds(999)},
      {"expired: the clock may be set back", -seconds(30), seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // A new expiry replaces the wait already running, so the cases can follow one another without
    // moving the clock.
    expiry->setExpiresAt(now + c.left);
    EXPECT_EQ(expiry->nextRefresh(), c.wait);
  }

  // With 2,500 ms left the timer is due in 500 ms of real time. By then the test's clock has moved
  // 600 ms, so 1,900 ms are left: the text is 0:01 and the next wait is 900 ms.
  expiry->setExpiresAt(now + milliseconds(2'500));
  now += milliseconds(600);
  EXPECT_TRUE(QtTestApplication::processEventsUntil(
      [&] { return expiry->text() == "Expires in 0:01 \xC2\xB7 works once"; }, seconds(10)));
  EXPECT_EQ(expiry->nextRefresh(), milliseconds(900));

  // Hiding the window also hides its children, so the line must stop its timer although hide()
  // wasn't called on the line itself.
  sheet.hide();
  EXPECT_EQ(expiry->nextRefresh(), std::nullopt) << "hidden with its window";
  sheet.show();
  EXPECT_TRUE(expiry->nextRefresh()) << "shown again";
  expiry->hide();
  EXPECT_EQ(expiry->nextRefresh(), std::nullopt) << "hidden by itself";
  // Time passes while the line is hidden: 1,900 ms less one second leaves 900 ms, so the text must
  // be 0:00 once it is shown again.
  now += seconds(1);
  const int readsAfterHiding = clockReads;
  QtTestApplication::processEventsUntil([] { return false; }, milliseconds(700));
  EXPECT_EQ(clockReads, readsAfterHiding);
  expiry->show();
  EXPECT_EQ(expiry->text(), "Expires in 0:00 \xC2\xB7 works once") << "showing reads the clock again";
}

// A new time only repaints the line: the window is not laid out again and
// the line keeps its place, while what is shown and read out follows.
TEST_F(KitWidgetsTest, ExpiryLineChangesWithoutLayingOutItsWindow) {
  using namespace std::chrono;
  auto now = system_clock::time_point(seconds(1'800'000'000));
  QWidget sheet;
  auto* column = new QVBoxLayout(&sheet);
  column->addWidget(new ui::CompanionTextLabel("Enter this code in Tandrel", ui::CompanionTextStyle::subheadline,
                                               CompanionThemeColor::secondaryText, 14,
                                               ui::CompanionTextLabel::Lines::elideRight));
  auto* expiry = new ui::PairingQRExpiry(now + seconds(299), [&now] { return now; });
  // Left alignment keeps the line at its own width. Stretched over the column, its geometry
  // wouldn't show whether a new text or font changed its size.
  column->addWidget(expiry, 0, Qt::AlignLeft);
  ASSERT_TRUE(showOnScreen(sheet));
  // Layout work left over from showing the window is finished here, so the place recorded next is
  // final and the counter starts from a quiet window.
  QCoreApplication::processEvents();
  const QRect place = expiry->geometry();
  LayoutRequests requests(sheet);

  // 299 s less 181 s leaves 118 s, which is 1:58.
  now += seconds(181);
  expiry->refresh();
  QCoreApplication::processEvents();
  const QString line = "Expires in 1:58 \xC2\xB7 works once";
  EXPECT_EQ(expiry->text(), line);
  EXPECT_EQ(expiry->shownText(), line);
  EXPECT_EQ(QAccessible::queryAccessibleInterface(expiry)->text(QAccessible::Name), line);
  EXPECT_EQ(requests.count, 0) << "the window was laid out again";
  EXPECT_EQ(expiry->geometry(), place);

  // A new font, unlike a new time, does change the room the line needs, so here the layout has to
  // follow.
  expiry->setTextStyle(ui::CompanionTextStyle::title);
  QCoreApplication::processEvents();
  EXPECT_GT(expiry->width(), place.width()) << "a larger font widens the line";
  EXPECT_EQ(expiry->shownText(), line) << "and it still fits whole";
}

// The line drawn from its parts looks like a label drawing the whole text,
// in each form and after a new time.
TEST_F(KitWidgetsTest, ExpiryLineDrawsWhatALabelOfItsTextDraws) {
  using namespace std::chrono;
  auto now = system_clock::time_point(seconds(1'800'000'000));
  QWidget sheet;
  auto* column = new QVBoxLayout(&sheet);
  auto* expiry = new ui::PairingQRExpiry(now + seconds(299), [&now] { return now; });
  // The label has the same style and colour as the line and serves as the model: whatever it draws
  // for the full text, the line must draw from its parts.
  auto* label = new ui::CompanionTextLabel({}, ui::CompanionTextStyle::subheadline, CompanionThemeColor::secondaryText,
                                           14, ui::CompanionTextLabel::Lines::elideRight);
  column->addWidget(expiry, 0, Qt::AlignLeft);
  column->addWidget(label, 0, Qt::AlignLeft);
  ASSERT_TRUE(showOnScreen(sheet));
  // The times cover a change of digits, the narrow digits of 1:11, less than a minute, zero, and
  // 10:00, whose extra digit makes the text longer.
  const struct {
    seconds left;
    const char* time;
  } cases[] = {{seconds(299), "4:59"}, {seconds(71), "1:11"}, {seconds(38), "0:38"}, {seconds(0), "0:00"},
               {seconds(600), "10:00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    expiry->setExpiresAt(now + c.left);
    label->setText(expiry->text());
    // The label takes the line's exact size, so the two drawings have equal dimensions and can be
    // compared pixel by pixel.
    label->setFixedSize(expiry->size());
    QCoreApplication::processEvents();
    // The label copies its text from the line, so both would agree even on a wrong time. This
    // check ties the text to the expected one.
    ASSERT_TRUE(expiry->text().contains(c.time));
    std::string name = std::string("expiry-line-") + c.time;
    std::replace(name.begin(), name.end(), ':', '-');
    EXPECT_TRUE(regionMatches(name, grabImage(*expiry), grabImage(*label), 0, 0));
  }
}

// Qt's raster engine blends a fill of many rows on a pool of threads it
// starts for it and ends 30 s later: a card drawn whole (its window shown,
// a row added to it) stays on the painting thread.
TEST_F(KitWidgetsTest, ACardDrawnWholeStartsNoThread) {
  // On Linux /proc/self/task holds one entry for each thread of the process, so the number of
  // entries is the number of threads.
  const auto threads = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator());
  };
  // The sizes are a card large in both directions, a wide flat one and a narrow tall one, since
  // the number of rows and their length both affect how much a fill has to blend.
  for (const QSize size : {QSize(360, 480), QSize(560, 96), QSize(40, 400)}) {
    SCOPED_TRACE(size.height());
    ui::CompanionCardFrame card;
    card.setFixedSize(size);
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The count is taken right before the drawing, after the image has been filled, so a thread
    // started by that fill isn't blamed on the card. Pool threads linger, so the second count
    // would still find them.
    const auto before = threads();
    card.render(&image);
    EXPECT_EQ(threads(), before);
  }
}

// A repaint of part of a card, away from its corners or over one, draws
// what the card's whole drawing shows there.
TEST_F(KitWidgetsTest, CardRepaintsAPartAsItsWholeDrawingShowsIt) {
  QWidget sheet;
  auto* card = new ui::CompanionCardFrame;
  card->setFixedSize(240, 90);
  (new QVBoxLayout(&sheet))->addWidget(card);
  ASSERT_TRUE(showOnScreen(sheet));
  QImage whole(card->size(), QImage::Format_ARGB32_Premultiplied);
  // Starting from transparent keeps pixels the card leaves alone apart from those it paints, at
  // the rounded corners above all.
  whole.fill(Qt::transparent);
  card->render(&whole);
  // If the corner looked like the inside, the "over a corner" case below would prove nothing.
  ASSERT_NE(whole.pixel(0, 0), whole.pixel(20, 40)) << "the corner is rounded off";
  const struct {
    const char* name;
    // The second part spans the full height but leaves 12 pixels free on either side of the
    // 240-pixel card, which keeps it away from the corners.
    QRect part;
  } cases[] = {{"a line of text", QRect(20, 40, 120, 14)}, {"along an edge", QRect(12, 0, 216, 90)},
               {"over a corner", QRect(0, 0, 40, 20)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QImage part(card->size(), QImage::Format_ARGB32_Premultiplied);
    part.fill(Qt::transparent);
    // render() puts the region's top left corner at the given offset. Passing the part's own
    // corner draws it where it lies in the whole card, so the same rectangle can be cut from both
    // images.
    card->render(&part, c.part.topLeft(), QRegion(c.part));
    EXPECT_TRUE(regionMatches(std::string("card-part-") + c.name, part.copy(c.part), whole.copy(c.part), 0, 0));
  }
}

// A line that paints the card's fill itself shows on screen what a line
// drawn over the card shows, in both looks, and a new time repaints no
// card under it.
TEST_F(KitWidgetsTest, ExpiryLineOnACardFillShowsTheCardAndRepaintsAlone) {
  using namespace std::chrono;
  const auto now = system_clock::time_point(seconds(1'800'000'000));
  for (const auto appearance : {ui::CompanionAppearance::light, ui::CompanionAppearance::dark}) {
    SCOPED_TRACE(appearance == ui::CompanionAppearance::dark ? "dark" : "light");
    ui::applyReproducibleLook(appearance);
    QWidget sheet;
    auto* column = new QVBoxLayout(&sheet);
    // Two like cards hold two like lines. The first line is drawn over its card in the ordinary
    // way and is the model; only the second is told to paint the card's fill itself.
    ui::PairingQRExpiry* lines[2] = {};
    ui::CompanionCardFrame* cards[2] = {};
    for (int index = 0; index < 2; ++index) {
      cards[index] = new ui::CompanionCardFrame;
      auto* inCard = new QVBoxLayout(cards[index]);
      inCard->setContentsMargins(12, 12, 12, 12);
      lines[index] = new ui::PairingQRExpiry(now + seconds(299), [&now] { return now; });
      inCard->addWidget(lines[index], 0, Qt::AlignLeft);
      column->addWidget(cards[index]);
    }
    ui::PairingQRExpiry& opaque = *lines[1];
    opaque.setOnCardFill(true);
    ASSERT_TRUE(showOnScreen(sheet));
    // The screen is captured, not the widget grabbed, because the comparison is about the line and
    // the card under it as they appear together.
    const QImage screen = captureScreen(display());
    ASSERT_FALSE(screen.isNull());
    EXPECT_TRUE(regionMatches("expiry-on-card-fill", screen.copy(screenRect(opaque)),
                              screen.copy(screenRect(*lines[0])), 0, 0));

    // The log starts after the window has been shown, so the first paints of the cards and the
    // sheet aren't in it.
    PaintLog log;
    opaque.setExpiresAt(now + seconds(298));
    // Waiting for the line's own paint shows that the repaint took place and that the log records
    // it; only then do the zero counts below mean anything.
    ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return log.painted.count(&opaque) != 0; }))
        << "the new time never painted";
    // For a widget that isn't opaque Qt first paints what lies behind it. The zeros show that the
    // line covers its area and spares the card and the window.
    EXPECT_EQ(log.painted.count(cards[1]) + log.painted.count(&sheet), 0U)
        << "the card or window under the line was painted again";
  }
}

// With the system clock: the line changes as its seconds run out.
TEST_F(KitWidgetsTest, ExpiryLineCountsDownOnTheSystemClock) {
  using namespace std::chrono;
  QWidget sheet;
  // No clock is passed, so the default is used. From 3.5 s left the text reaches 0:00 when less
  // than a second remains, after about 2.5 s; the limit of 20 s leaves room for a slow machine.
  auto* expiry = new ui::PairingQRExpiry(system_clock::now() + milliseconds(3'500));
  (new QVBoxLayout(&sheet))->addWidget(expiry);
  ASSERT_TRUE(showOnScreen(sheet));
  EXPECT_TRUE(QtTestApplication::processEventsUntil(
      [&] { return expiry->text() == "Expires in 0:00 \xC2\xB7 works once"; }, seconds(20)));
}

// Checks each listed name for a real drawing, then compares the list's length with the number of
// symbols on offer. A symbol added to the kit must be added here too, or the last check fails.
TEST_F(KitWidgetsTest, EverySymbolTheWindowsNameIsOurOwnDrawing) {
  const char* names[] = {"iphone",
                         "ipad",
                         "checkmark.circle.fill",
                         "exclamationmark.triangle.fill",
                         "exclamationmark.circle.fill",
                         "wifi",
                         "rectangle.inset.filled.badge.record",
                         "accessibility",
                         "plus",
                         "arrow.down.circle",
                         "arrow.triangle.2.circlepath",
                         "rectangle.connected.to.line.below",
                         "gearshape",
                         "network",
                         "hand.raised",
                         "display",
                         "lock.shield",
                         "chevron.right"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(ui::hasCompanionSymbol(name));
    const QImage image =
        ui::companionSymbolPixmap(name, QSize(16, 16), Qt::red).toImage().convertToFormat(QImage::Format_ARGB32);
    // Only pixels that are nearly opaque and clearly red count. Soft edges are left out, and at
    // least 12 of the 256 pixels are needed, so an empty or barely visible drawing fails.
    int covered = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) > 200 && qRed(image.pixel(x, y)) > 200 && qGreen(image.pixel(x, y)) < 40)
          ++covered;
    EXPECT_GE(covered, 12);
  }
  EXPECT_FALSE(ui::hasCompanionSymbol("no.such.symbol"));
  EXPECT_EQ(ui::companionSymbolNames().size(), std::size(names));
}

// A repaint asks for its symbols again: it gets the drawing made the first
// time, and a drawing of its own for any other size, colour or ratio.
TEST_F(KitWidgetsTest, ASymbolIsDrawnOncePerSizeColourAndRatio) {
  const QPixmap first = ui::companionSymbolPixmap("wifi", QSize(16, 16), Qt::red);
  // Copies of a pixmap share their cache key and a separately drawn one gets another, so equal
  // keys prove that the second call drew nothing.
  EXPECT_EQ(ui::companionSymbolPixmap("wifi", QSize(16, 16), Qt::red).cacheKey(), first.cacheKey());
  // Each of these differs from the first call in one thing: the name, the width, the colour's
  // alpha or the ratio. A cache that ignored one of them would return the wrong drawing.
  const QPixmap others[] = {ui::companionSymbolPixmap("network", QSize(16, 16), Qt::red),
                            ui::companionSymbolPixmap("wifi", QSize(17, 16), Qt::red),
                            ui::companionSymbolPixmap("wifi", QSize(16, 16), QColor(255, 0, 0, 128)),
                            ui::companionSymbolPixmap("wifi", QSize(16, 16), Qt::red, 2.0)};
  for (const QPixmap& other : others) EXPECT_NE(other.cacheKey(), first.cacheKey());
  // A pixmap's size is in device pixels: 16 at a ratio of 2 makes 32. The ratio stored with it
  // makes Qt draw it at 16 again.
  EXPECT_EQ(others[3].size(), QSize(32, 32));
  EXPECT_EQ(others[3].devicePixelRatio(), 2.0);
}

// The app icon in its frame is drawn once per side, ratio and border
// colour; a repaint of the tray window's header copies it.
TEST_F(KitWidgetsTest, TheAppIconIsDrawnOncePerSideRatioAndBorder) {
  const QColor border(0, 0, 0, 33);
  const QPixmap first = ui::companionAppIconPixmap(32, 8, 1.0, border);
  EXPECT_EQ(ui::companionAppIconPixmap(32, 8, 1.0, border).cacheKey(), first.cacheKey());
  // The first of these changes the side together with the number after it, the second only the
  // border colour and the third only the ratio.
  const QPixmap others[] = {ui::companionAppIconPixmap(44, 12, 1.0, border),
                            ui::companionAppIconPixmap(32, 8, 1.0, QColor(255, 255, 255, 41)),
                            ui::companionAppIconPixmap(32, 8, 2.0, border)};
  for (const QPixmap& other : others) EXPECT_NE(other.cacheKey(), first.cacheKey());
  EXPECT_EQ(others[2].size(), QSize(64, 64));
  EXPECT_EQ(others[2].devicePixelRatio(), 2.0);
  const QImage drawn = first.toImage();
  EXPECT_EQ(qAlpha(drawn.pixel(0, 0)), 0) << "the corner is rounded off";
  EXPECT_EQ(qAlpha(drawn.pixel(16, 16)), 255) << "the icon fills the square";
}

// Finds the lines of a prepared sheet by object name. Titles that fit must be shown whole and read
// out the same, and the overlong one must lose its end without becoming taller.
TEST_F(KitWidgetsTest, StatusLinesDrawTheirExactTitlesOnOneLineCutAtTheEnd) {
  std::unique_ptr<QWidget> sheet = buildFixture("status");
  ASSERT_TRUE(showOnScreen(*sheet));
  // The titles are written as UTF-8 bytes and compared with toStdString(), which gives UTF-8 too,
  // so the dots, apostrophes and ellipses are checked byte for byte.
  const std::pair<const char*, const char*> lines[] = {
      {"status.streamingTest", "Streaming test \xC2\xB7 Built-in Display"},
      {"status.tailscaleNotConnected", "Tailscale isn\xE2\x80\x99t connected"},
      {"status.preparingStream", "Preparing the stream\xE2\x80\xA6"},
      {"status.readyWaitingForDevice", "Ready \xC2\xB7 waiting for your device"},
  };
  for (const auto& [name, title] : lines) {
    SCOPED_TRACE(name);
    auto* line = sheet->findChild<ui::CompanionStatusLine*>(name);
    ASSERT_NE(line, nullptr);
    // shownText() is what is left after cutting, so equality with the full title also proves that
    // nothing was cut.
    EXPECT_EQ(line->titleLabel().shownText().toStdString(), title);
    EXPECT_EQ(line->accessibleName().toStdString(), title);
  }
  auto* starting = sheet->findChild<ui::CompanionStatusLine*>("status.starting");
  ASSERT_NE(starting, nullptr);
  EXPECT_EQ(starting->indicator().property("tone").toString(), "progress");
  auto* off = sheet->findChild<ui::CompanionStatusLine*>("status.off");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->indicator().property("tone").toString(), "off");
  auto* longName = sheet->findChild<ui::CompanionStatusLine*>("status.longName");
  ASSERT_NE(longName, nullptr);
  const QString shown = longName->titleLabel().shownText();
  EXPECT_TRUE(shown.startsWith("Streaming \u00B7 A display")) << shown.toStdString();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  // The long title is as high as a short one, so it was cut on one line and not wrapped onto a
  // second.
  EXPECT_EQ(longName->titleLabel().height(), off->titleLabel().height());
}

TEST_F(KitWidgetsTest, NoticeWithNeitherTitleNorMessageShowsItsSymbolAndAction) {
  FakeUrlOpener opener;
  // Title and message are left unset. Their labels must then be missing altogether, as the null
  // checks below show, not merely hidden or blank.
  ui::CompanionNoticeContent content;
  content.symbol = "wifi";
  content.action = ui::CompanionNoticeAction::link("Get Tailscale for Linux", "https://tailscale.com/download/linux");
  // Here the notice is itself the window, so it lives on the stack with no sheet to own it.
  ui::CompanionNotice notice(content, opener);
  notice.setFixedWidth(300);
  ASSERT_TRUE(showOnScreen(notice));
  EXPECT_EQ(notice.titleLabel(), nullptr);
  EXPECT_EQ(notice.messageLabel(), nullptr);
  EXPECT_TRUE(notice.symbol().isVisible());
  ASSERT_NE(notice.link(), nullptr);
  EXPECT_TRUE(notice.link()->isVisible());
  EXPECT_TRUE(notice.isFilled());
  // Taking the card away drops its fill and also its margins: a default QMargins is zero on all
  // four sides, so the content sits flush with its surroundings.
  notice.setHasCard(false);
  EXPECT_FALSE(notice.isFilled());
  EXPECT_EQ(notice.layout()->contentsMargins(), QMargins());
}

TEST_F(KitWidgetsTest, AppIconFillsItsRoundedSquareOfEitherSize) {
  QWidget sheet;
  auto* layout = new QHBoxLayout(&sheet);
  auto* regular = new ui::CompanionAppIcon(ui::CompanionAppIcon::Size::regular);
  auto* large = new ui::CompanionAppIcon(ui::CompanionAppIcon::Size::large);
  layout->addWidget(regular);
  layout->addWidget(large);
  ASSERT_TRUE(showOnScreen(sheet));
  // The two sizes are 32 and 44 pixels a side, and the loop below puts both through the same pixel
  // checks.
  EXPECT_EQ(regular->size(), QSize(32, 32));
  EXPECT_EQ(large->size(), QSize(44, 44));
  for (auto* icon : {regular, large}) {
    const QImage image = grabImage(*icon);
    // The corner lies outside the rounded shape (window background); the
    // centre is the icon's own drawing.
    EXPECT_EQ(image.pixel(0, 0), sheet.palette().color(QPalette::Window).rgb());
    EXPECT_NE(image.pixel(image.width() / 2, image.height() / 2), sheet.palette().color(QPalette::Window).rgb());
  }
}

}  // namespace
}  // namespace tandrel::testing
