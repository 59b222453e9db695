// The settings window over the model on fakes, on the shared Xvfb: edits
// survive renders, Return applies nothing, Apply shows its error, steppers
// keep their ends, "Forget" removes exactly its device once its key is gone.

#include <QAbstractButton>
#include <QAccessible>
#include <QFontInfo>
#include <QFormLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QApplication>
#include <QKeyEvent>
#include <QToolButton>

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "app/app_model_fixture.h"
#include "app/companion_configuration_store.h"
#include "app/companion_settings_view.h"
#include "app/companion_update_configuration.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "qt_test_application.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "support/runtime_test_dependencies.h"
#include "ui/companion_text_label.h"
#include "ui/companion_theme.h"
#include "ui/settings/companion_settings_window.h"
#include "ui/settings/companion_settings_window_holder.h"
#include "ui/settings/settings_general_tab.h"
#include "ui/settings/settings_network_tab.h"
#include "ui/settings/settings_permissions_tab.h"
#include "ui/settings/settings_security_tab.h"
#include "ui/settings/settings_status_label.h"
#include "ui/settings/settings_stepper.h"
#include "ui/settings/settings_video_tab.h"
#include "ui/settings/third_party_licenses_view.h"
#include "ui/ui_test_fixture.h"

namespace tandrel::testing {
namespace {

// Key presses delivered to the widget as the keyboard would.
void pressKey(QWidget* widget, int key, const QString& text = {}) {
  // sendEvent() delivers at once and returns after the widget has handled the event, so the events
  // can live on the stack and the result can be checked on the next line. The widget needs no
  // keyboard focus for this.
  QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &press);
  QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, text);
  QApplication::sendEvent(widget, &release);
}
// Key code 0 is enough, because a line edit inserts the event's text and not its key. "612"
// arrives as three presses with their releases, replacing a selection with the first one.
void type(QWidget* widget, const QString& text) {
  for (const QChar c : text) pressKey(widget, 0, QString(c));
}

// Puts a settings window on top of the model and fakes of the base fixture. Tests act on the
// widgets, call run() where the model has work to finish, and then compare the widgets with the
// stored configuration.
class SettingsWindowTest : public app::AppModelTest {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_QT_XCB();
    // Set before any widget exists, so that the window is built with the fonts and colours its
    // size and text checks count on.
    ui::applyReproducibleLook(ui::CompanionAppearance::light);
    build();
    listen();
    // The seams are default ones here. The test that really starts a capture from the button
    // builds its own window with the desktop seams.
    window_ = std::make_unique<ui::CompanionSettingsWindow>(model_, app::CompanionSettingsSeams{}, folder_.path());
  }
  // The window goes first, while the model it was given and the folder still exist.
  void TearDown() override { window_.reset(); }
  ui::SettingsNetworkTab& network() { return *window_->networkTab(); }
  // Reads the store, so it shows what has been applied, not what is being typed in the fields.
  app::CompanionConfiguration current() { return model_->configurationStore().current(); }

  TempDir folder_;
  std::unique_ptr<ui::CompanionSettingsWindow> window_;
};

TEST_F(SettingsWindowTest, IsOneFixedSizeWindowTitledByItsTab) {
  window_->present();
  EXPECT_EQ(window_->size(), QSize(570, 410));
  EXPECT_EQ(window_->tabs()->count(), 5);
  const char* titles[] = {"General", "Network", "Permissions", "Video", "Security"};
  // The titles are compared by position, and the other tests rely on that order when they select
  // tabs by number: 1 is Network, 3 is Video, 4 is Security.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(window_->tabs()->tabText(i), QString::fromUtf8(titles[i]));
    EXPECT_FALSE(window_->tabs()->tabIcon(i).isNull());
  }
  window_->tabs()->setCurrentIndex(3);
  EXPECT_EQ(window_->windowTitle(), QStringLiteral("Video"));
  EXPECT_TRUE(model_->didBootstrap().value());
}

// One address of each family, as a tailnet hands them out.
const std::vector<std::string> kTailnetAddresses{"100.101.102.103", "fd7a:115c:a1e0:ab12:4843:cd96:6258:b240"};

// The visible controls of the current tab, its page (the scroll area) and
// the viewport they are drawn in.
struct ShownTab {
  // Stays null when the tab's widget is not a scroll area. Callers have to check it before use.
  QScrollArea* page = nullptr;
  std::vector<QWidget*> controls;
};
// The tallest content is put in after the switch to the tab, so that it is the last thing the tab
// was given when the controls are collected. The window must already be presented, or no control
// counts as visible.
ShownTab showTab(ui::CompanionSettingsWindow& window, int index) {
  window.tabs()->setCurrentIndex(index);
  if (index == 0) {
    // General at its tallest on this platform: a failed login-item change
    // and the diagnostic of a copy without an update feed.
    app::CompanionSettingsGeneralSnapshot tallest;
    tallest.launchAtLoginError = "The app's own executable cannot be found.";
    tallest.updatesDiagnostic = std::string(app::kUpdatesFromInstallerText);
    window.generalTab()->update(tallest);
  }
  if (index == 1) {
    // Network at its tallest: reachable on a tailnet's two addresses, and
    // an Apply error below.
    app::CompanionSettingsNetworkSnapshot tallest;
    tallest.allowsConnections = true;
    tallest.listenerState = network::CompanionListenerState::ready(kTailnetAddresses, 59590);
    tallest.applyError = "The port must be between 1 and 65,535.";
    window.networkTab()->update(tallest);
  }
  // The second pass takes up layout work that was posted while the first one ran. Positions read
  // before that could still be the old ones.
  QApplication::processEvents();
  QApplication::processEvents();
  ShownTab shown;
  shown.page = qobject_cast<QScrollArea*>(window.tabs()->currentWidget());
  if (shown.page == nullptr) return shown;
  for (auto* widget : shown.page->widget()->findChildren<QWidget*>()) {
    // isVisible() is also false below a hidden parent, so error lines and rows that are not shown
    // stay out of the geometry checks.
    if (!widget->isVisible()) continue;
    // Just texts, buttons and fields are collected. Plain containers would overlap with everything
    // inside them.
    if (dynamic_cast<ui::CompanionTextLabel*>(widget) != nullptr || qobject_cast<QAbstractButton*>(widget) ||
        qobject_cast<QLineEdit*>(widget)) {
      shown.controls.push_back(widget);
    }
  }
  return shown;
}

// Shows each tab in turn and hands it to `check`, traced by its title.
void forEachTab(ui::CompanionSettingsWindow& window, const std::function<void(const ShownTab&)>& check) {
  // Needed before the loop, because showTab() collects visible controls and a window that was not
  // shown has none.
  window.present();
  for (int index = 0; index < window.tabs()->count(); ++index) {
    SCOPED_TRACE(window.tabs()->tabText(index).toStdString());
    const ShownTab tab = showTab(window, index);
    if (tab.page == nullptr) {
      // Not fatal: the tab is reported and the remaining tabs are still checked.
      ADD_FAILURE() << "a tab without its scroll area";
      continue;
    }
    check(tab);
  }
}

// Names a control in failure messages by class and accessible name, such as QPushButton "Apply".
std::string describe(const QWidget* widget) {
  return std::string(widget->metaObject()->className()) + " \"" + widget->accessibleName().toStdString() + "\"";
}

// At the window's fixed size every control of every tab is in full view
// (nothing scrolls, nothing is cut at an edge), none overlaps another and
// no label is cut short.
TEST_F(SettingsWindowTest, EveryTabShowsEveryControlWholeAndApart) {
  forEachTab(*window_, [](const ShownTab& tab) {
    QWidget* viewport = tab.page->viewport();
    // A maximum of 0 means that the content is no taller than the viewport.
    EXPECT_EQ(tab.page->verticalScrollBar()->maximum(), 0) << "the tab scrolls";
    // Brings every control into the viewport's coordinates. Their own positions are relative to
    // different parents and could not be compared.
    const auto placed = [viewport](QWidget* widget) {
      return QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size());
    };
    for (QWidget* control : tab.controls) {
      EXPECT_TRUE(viewport->rect().contains(placed(control))) << describe(control) << " is cut at an edge";
      if (auto* label = dynamic_cast<ui::CompanionTextLabel*>(control)) {
        // The two texts differ when the label has shortened what it draws.
        EXPECT_EQ(label->shownText().toStdString(), label->text().toStdString());
        // A label that wraps can show its full text and still be too low for its lines, so its
        // height is compared with what its present width requires.
        if (label->hasHeightForWidth()) {
          EXPECT_GE(label->height(), label->heightForWidth(label->width()))
              << describe(label) << " has lines below its bottom";
        }
      }
    }
    for (std::size_t i = 0; i < tab.controls.size(); ++i) {
      // Starting at i + 1 takes each pair once and no control against itself: three controls give
      // 0-1, 0-2 and 1-2.
      for (std::size_t j = i + 1; j < tab.controls.size(); ++j) {
        QWidget* a = tab.controls[i];
        QWidget* b = tab.controls[j];
        // A control inside another one intersects it by design, so such pairs do not count as
        // overlapping.
        if (a->isAncestorOf(b) || b->isAncestorOf(a)) continue;
        EXPECT_FALSE(placed(a).intersects(placed(b))) << describe(a) << " and " << describe(b);
      }
    }
  });
}

// The scroll area is no Tab stop, yet the control the focus moves to is
// scrolled into view, also when it comes from the tab bar (Shift+Tab from
// there reaches the tab's last control without passing through the area).
TEST_F(SettingsWindowTest, AControlTakingTheFocusScrollsIntoView) {
  window_->present();
  ShownTab tab = showTab(*window_, 0);
  ASSERT_NE(tab.page, nullptr);
  EXPECT_EQ(tab.page->focusPolicy(), Qt::NoFocus);
  app::CompanionSettingsGeneralSnapshot tall;
  // Forty line breaks and thirty long sentences make the page higher than the window. This
  // replaces the content showTab() has just put in, which is expected to fit without scrolling.
  tall.updatesDiagnostic = std::string(40, '\n');
  for (int line = 0; line < 30; ++line) tall.updatesDiagnostic += "A diagnostic line long enough to wrap. ";
  window_->generalTab()->update(tall);
  QApplication::processEvents();
  // The test proves something just when the page can scroll, so this is checked first and is
  // fatal.
  ASSERT_GT(tab.page->verticalScrollBar()->maximum(), 0) << "the tab does not scroll";
  QWidget* viewport = tab.page->viewport();
  const auto inView = [viewport](QWidget* widget) {
    return viewport->rect().contains(QRect(widget->mapTo(viewport, QPoint(0, 0)), widget->size()));
  };
  auto* licenses = [&] {
    for (auto* button : tab.page->widget()->findChildren<QPushButton*>())
      if (button->text() == QString::fromUtf8("Third-party licenses\u2026")) return button;
    // The cast gives both returns the same type, without which the lambda's return type could not
    // be deduced.
    return static_cast<QPushButton*>(nullptr);
  }();
  ASSERT_NE(licenses, nullptr);
  // The button has to start out of view, or the last check would pass without any scrolling.
  ASSERT_FALSE(inView(licenses));
  // Qt keeps no focus widget for a window the X server has not activated yet.
  ASSERT_TRUE(QtTestApplication::processEventsUntil([&] { return window_->isActiveWindow(); }))
      << "the window never became active";
  window_->tabs()->tabBar()->setFocus(Qt::OtherFocusReason);
  // Shift+Tab reaches Qt as Key_Backtab. Sent to the tab bar, it moves the focus backwards, which
  // wraps round to the last control of the page.
  QKeyEvent back(QEvent::KeyPress, Qt::Key_Backtab, Qt::ShiftModifier);
  QApplication::sendEvent(window_->tabs()->tabBar(), &back);
  QApplication::processEvents();
  ASSERT_EQ(QApplication::focusWidget(), licenses);
  EXPECT_TRUE(inView(licenses));
}

// The status line's parts: each ends where the line may break.
const QString kReachableFirst = QStringLiteral("Reachable at 100.101.102.103, ");
// The closing space belongs to the part, so that the three parts joined without a separator give
// exactly the label's text.
const QString kReachableSecond = QStringLiteral("fd7a:115c:a1e0:ab12:4843:cd96:6258:b240 ");
const QString kReachableLast = QStringLiteral("\u00B7 Tailscale only");

// The space at the end of a broken line draws nothing, so it is left out of the measured width. A
// line that overruns by that space alone still fits.
int inkWidth(const QFontMetrics& metrics, const QString& line) { return metrics.horizontalAdvance(line.trimmed()); }

// On the window, the two-address line is read out and drawn whole: every
// line fits the label, no address is split and "Apply" sits at its middle.
TEST_F(SettingsWindowTest, TheReachableLineShowsEveryAddressWholeBesideApply) {
  window_->present();
  // Fills in the two tailnet addresses, from which the expected text below is made.
  showTab(*window_, 1);
  ui::SettingsStatusLabel* status = network().statusLabel();
  const QString text = kReachableFirst + kReachableSecond + kReachableLast;
  ASSERT_EQ(status->text(), text);
  QAccessibleInterface* readOut = QAccessible::queryAccessibleInterface(status);
  ASSERT_NE(readOut, nullptr);
  EXPECT_EQ(readOut->text(QAccessible::Name), text);

  const QStringList lines = status->shownLines();
  // Joined without a separator, the lines must give back the full text, so nothing was dropped or
  // replaced by an ellipsis at a break.
  EXPECT_EQ(lines.join(QString()), text);
  // Makes sure that there is a break at all; on a single line the check for split addresses would
  // hold by itself.
  EXPECT_GT(lines.size(), 1) << "the line does not fit beside Apply at the window's width";
  for (const QString& line : lines) {
    EXPECT_LE(inkWidth(status->fontMetrics(), line), status->contentsRect().width()) << line.toStdString();
  }
  for (const std::string& address : kTailnetAddresses) {
    const QString whole = QString::fromStdString(address);
    // Each address has to lie completely within one line. It need not be the same line for both.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& line) { return line.contains(whole); }))
        << address << " split across lines";
  }
  const QPoint statusMiddle = status->mapTo(window_.get(), status->rect().center());
  QPushButton* apply = network().applyButton();
  const QPoint applyMiddle = apply->mapTo(window_.get(), apply->rect().center());
  // One pixel is allowed because the centre is rounded down to a whole pixel: a height of 30 gives
  // 14, a height of 33 gives 16.
  EXPECT_NEAR(statusMiddle.y(), applyMiddle.y(), 1);
  // Compares the label's right edge with the button's left edge, both in the window's coordinates.
  // They may touch but not overlap.
  EXPECT_LE(status->mapTo(window_.get(), QPoint(status->width(), 0)).x(), apply->mapTo(window_.get(), QPoint()).x())
      << "in one row, the status first";
}

// At any width the ready line breaks only after ", " between addresses and
// before "· Tailscale only", and only where the rest does not fit; other
// states wrap at words as any label does.
TEST_F(SettingsWindowTest, TheStatusLineBreaksOnlyAtItsSeparators) {
  window_->present();
  showTab(*window_, 1);
  ui::SettingsStatusLabel* status = network().statusLabel();
  const QFontMetrics metrics = status->fontMetrics();
  const int whole = inkWidth(metrics, kReachableFirst + kReachableSecond + kReachableLast);
  // The second part holds the longer address and is therefore the widest piece that has to stay in
  // one line.
  const int widestPart = inkWidth(metrics, kReachableSecond);
  struct Case {
    const char* description;
    int width;
    QStringList lines;
  };
  // Lines are filled from the left. One pixel short of the whole, the first two parts still share
  // a line and the last one moves down. At the width of the second part no two neighbours fit
  // together, which gives three lines. At half of that the address overhangs, but it is still not
  // split.
  const Case cases[] = {
      {"wide enough", whole, {kReachableFirst + kReachableSecond + kReachableLast}},
      {"one pixel short", whole - 1, {kReachableFirst + kReachableSecond, kReachableLast}},
      {"as wide as the longer address", widestPart, {kReachableFirst, kReachableSecond, kReachableLast}},
      {"narrower than the address", widestPart / 2, {kReachableFirst, kReachableSecond, kReachableLast}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The size is set by hand, past the layout. No events are processed before the lines are read,
    // so the layout cannot put the old size back in between.
    status->resize(c.width, status->heightForWidth(c.width));
    EXPECT_EQ(status->shownLines(), c.lines);
  }

  app::CompanionSettingsNetworkSnapshot failed;
  failed.listenerState = network::CompanionListenerState::failed("The port 59590 is already taken by another program");
  network().update(failed);
  // The same narrow width as in the last case above. There the address stayed whole, while this
  // message must wrap.
  status->resize(widestPart / 2, status->heightForWidth(widestPart / 2));
  const QStringList lines = status->shownLines();
  EXPECT_GT(lines.size(), 2);
  EXPECT_EQ(lines.join(QString()), QStringLiteral("Error \u00B7 The port 59590 is already taken by another program"));
  // Every line except the last has to end in a space, which shows that the break fell between
  // words. With an empty list the loop does not run.
  for (qsizetype i = 0; i + 1 < lines.size(); ++i) EXPECT_TRUE(lines[i].endsWith(' ')) << lines[i].toStdString();
}

// Buttons keep their natural width; the labelled rows' values (and the
// Network fields) start at one x per tab, and every value label is drawn at
// one size and in one colour, the refused count in monospaced digits.
TEST_F(SettingsWindowTest, ButtonsKeepTheirWidthAndValuesShareOneColumnAndOneFont) {
  forEachTab(*window_, [](const ShownTab& tab) {
    for (QWidget* control : tab.controls) {
      if (auto* button = qobject_cast<QPushButton*>(control)) {
        // A layout that stretches buttons to fill a row would make them wider than their hint.
        EXPECT_EQ(button->width(), button->sizeHint().width()) << describe(button);
      }
    }
    QWidget* content = tab.page->widget();
    // Collects the distinct left edges. A set of size 1 is one shared column, and 0 is a tab
    // without labelled rows, which is allowed.
    std::set<int> columns;
    for (QFormLayout* section : content->findChildren<QFormLayout*>()) {
      for (int row = 0; row < section->rowCount(); ++row) {
        QLayoutItem* label = section->itemAt(row, QFormLayout::LabelRole);
        QLayoutItem* field = section->itemAt(row, QFormLayout::FieldRole);
        // Rows that span both columns have no separate label and field, and a field may hold a
        // layout in place of a widget. Neither has a value to line up.
        if (label == nullptr || field == nullptr || field->widget() == nullptr) continue;
        QWidget* value = field->widget();
        columns.insert(value->mapTo(content, QPoint(0, 0)).x());
        if (auto* text = dynamic_cast<ui::CompanionTextLabel*>(value)) {
          SCOPED_TRACE(text->accessibleName().toStdString());
          EXPECT_EQ(text->font().pixelSize(), ui::CompanionTheme::font(ui::CompanionTextStyle::body).pixelSize());
          EXPECT_EQ(text->colorToken(), ui::CompanionThemeColor::secondaryText);
        }
      }
    }
    EXPECT_LE(columns.size(), 1u) << "values at more than one x";
  });
  const QFont refused = network().refusedLabel()->font();
  // QFontInfo tells which font is really used, whereas QFont repeats what was asked for. A missing
  // family that was silently replaced therefore shows up here.
  EXPECT_EQ(QFontInfo(refused).family(), QString::fromUtf8(ui::kMonospacedFamily));
  EXPECT_TRUE(QFontInfo(refused).fixedPitch());
}

TEST_F(SettingsWindowTest, TypingSurvivesOutsideChangesAndAHundredRenders) {
  window_->present();
  window_->tabs()->setCurrentIndex(1);
  QLineEdit* name = network().nameField();
  QLineEdit* port = network().portField();
  port->setFocus();
  // With everything selected, the first typed character replaces the stored port and the field
  // ends up with just "612".
  port->selectAll();
  type(port, QStringLiteral("612"));
  // The cursor is put in the middle on purpose: a render that set the text again would move it,
  // even if the text were the same.
  port->setCursorPosition(1);
  type(name, QStringLiteral(" typed"));
  const QString typedName = name->text();
  // Return in either field applies nothing.
  pressKey(port, Qt::Key_Return, QStringLiteral("\r"));
  pressKey(name, Qt::Key_Return, QStringLiteral("\r"));
  EXPECT_EQ(current().listenPort, 59590);

  model_->setListenerEnabled(false);
  // Copied after the listener was switched off, so that publishing this copy does not undo what
  // that call changed in the configuration.
  auto outside = current();
  outside.bonjourName = "Elsewhere";
  ASSERT_TRUE(model_->configurationStore().publishAndStore(outside));
  // The count ends at 1000 + 99 = 1099, which the label is expected to show further down with a
  // thousands separator.
  for (int i = 0; i < 100; ++i) model_->listener()->rejectedConnectionCount() = 1000 + i;
  window_->tabs()->setCurrentIndex(4);
  window_->tabs()->setCurrentIndex(1);
  // Comparing the pointers rules out that the tab was rebuilt with new fields holding the same
  // text. It also means that name and port may still be used.
  EXPECT_EQ(network().nameField(), name) << "the same field object";
  EXPECT_EQ(port->text(), QStringLiteral("612"));
  EXPECT_EQ(port->cursorPosition(), 1);
  EXPECT_EQ(name->text(), typedName);
  EXPECT_EQ(network().refusedLabel()->text(), QStringLiteral("1,099"));

  // Unapplied edits outlive closing and reopening the one window.
  window_->close();
  window_->present();
  EXPECT_EQ(port->text(), QStringLiteral("612"));
}

TEST_F(SettingsWindowTest, ApplyShowsThePortErrorAndKeepsTheLetters) {
  window_->present();
  window_->tabs()->setCurrentIndex(1);
  network().portField()->selectAll();
  // The field takes letters, so the check of the port happens on Apply and not while typing.
  type(network().portField(), QStringLiteral("abc"));
  network().applyButton()->click();
  EXPECT_EQ(network().portField()->text(), QStringLiteral("abc"));
  EXPECT_TRUE(network().applyErrorLabel()->isVisible());
  EXPECT_EQ(network().applyErrorLabel()->text(), QStringLiteral("The port must be between 1 and 65,535."));
  EXPECT_EQ(network().applyErrorLabel()->colorToken(), ui::CompanionThemeColor::warning);

  network().portField()->selectAll();
  // The sign and the leading zero are accepted. The text is read as the number 80, and the field
  // then shows it in its plain form.
  type(network().portField(), QStringLiteral("+080"));
  network().applyButton()->click();
  // The accepted port is looked at after the model has finished its work, while the refusal above
  // had to be visible right after the click.
  run();
  EXPECT_EQ(network().portField()->text(), QStringLiteral("80"));
  EXPECT_FALSE(network().applyErrorLabel()->isVisible());
}

TEST_F(SettingsWindowTest, SteppersKeepTheirRangeAndSaveOnlyOnSave) {
  window_->present();
  window_->tabs()->setCurrentIndex(3);
  auto* fps = window_->videoTab()->framesPerSecondStepper();
  EXPECT_EQ(fps->valueLabel()->text(), QStringLiteral("60 fps"));
  // 60 is the upper end of the range, so the way up is closed from the start. One step down is 5,
  // which gives 55.
  EXPECT_FALSE(fps->incrementButton()->isEnabled());
  fps->decrementButton()->click();
  EXPECT_EQ(fps->valueLabel()->text(), QStringLiteral("55 fps"));
  // The edit lives in the view's own state. The next line shows that the store still holds the old
  // 60.
  EXPECT_EQ(window_->view().framesPerSecond, 55);
  EXPECT_EQ(current().preferredFramesPerSecond, 60) << "nothing stored before Save";
  // Rendering reads the state again, and must take the edited 55 from the view and not the stored
  // 60.
  window_->render();
  EXPECT_EQ(fps->valueLabel()->text(), QStringLiteral("55 fps")) << "a render keeps the edit";
  EXPECT_EQ(window_->videoTab()->statusLabel()->text(), QStringLiteral("Stopped"));
}

// Under each row the session cannot grant, a caption says what it lacks,
// right below that row; rows that are granted, or that a grant may still
// reach, have none.
TEST_F(SettingsWindowTest, ThePermissionsTabSaysWhyUnderEachRowTheSessionCannotGrant) {
  using Blocker = app::CompanionPermissionBlocker;
  const QString session = QString::fromUtf8(
      "Screen sharing needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D).");
  const QString input = QString::fromUtf8(
      "Input needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D).");
  const QString xtest = QStringLiteral("Input needs the XTEST extension, which this X server does not offer.");
  using State = app::CompanionPermissionState;
  struct Case {
    const char* name;
    app::CompanionPermissionSnapshot found;  // what the backend answers
    QStringList captions;                    // in order, top to bottom
  };
  // Each snapshot lists the state of screen recording, the state of accessibility, and then the
  // blockers in the same order. The second case has both rights missing but no blocker, so it
  // shows that a missing right alone brings no caption.
  const Case cases[] = {
      {"X11, both granted", {State::granted, State::granted, {}, {}}, {}},
      {"required, a grant may come", {State::required, State::required, {}, {}}, {}},
      {"Wayland", {State::required, State::required, Blocker::waylandSession, Blocker::waylandSession},
       {session, input}},
      {"no XTEST", {State::granted, State::required, {}, Blocker::noXTest}, {xtest}},
  };
  window_->present();
  window_->tabs()->setCurrentIndex(2);
  auto& backend = *platform_->permissionsAsked;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake answers with plain booleans, so "required" becomes false. The blockers are passed
    // on separately, which is how "required" with and without a reason can be told apart.
    backend.screenCaptureGranted = c.found.screenRecording == State::granted;
    backend.trusted = c.found.accessibility == State::granted;
    backend.screenBlocker = c.found.screenRecordingBlocker;
    backend.inputBlocker = c.found.accessibilityBlocker;
    // All four answers are set before the one refresh, and run() lets the result reach the tab
    // before its labels are read.
    model_->permissions()->refresh();
    run();
    ui::SettingsPermissionsTab& tab = *window_->permissionsTab();
    // Heights are taken in the tab's coordinates, since rows and captions may have different
    // parents.
    const auto top = [&tab](const QWidget* widget) { return widget->mapTo(&tab, QPoint(0, 0)).y(); };
    std::vector<const QWidget*> rows;  // Screen Recording, then Accessibility
    std::vector<const ui::CompanionTextLabel*> captions;
    for (QWidget* widget : tab.findChildren<QWidget*>()) {
      if (dynamic_cast<ui::SettingsPermissionRow*>(widget) != nullptr) rows.push_back(widget);
      auto* label = dynamic_cast<ui::CompanionTextLabel*>(widget);
      // The tab's general explanation is drawn in the caption style too. It is left out by its
      // opening words, so that just the captions about blockers remain.
      if (label != nullptr && label->isVisible() && label->textStyle() == ui::CompanionTextStyle::caption &&
          !label->text().startsWith(QStringLiteral("Screen Recording lets")))
        captions.push_back(label);
    }
    // Fatal, because both rows are used by index below.
    ASSERT_EQ(rows.size(), 2u);
    // findChildren() follows the object tree and not the screen, so rows and captions are sorted
    // by height before they are matched.
    std::sort(rows.begin(), rows.end(), [&](auto* a, auto* b) { return top(a) < top(b); });
    std::sort(captions.begin(), captions.end(), [&](auto* a, auto* b) { return top(a) < top(b); });
    QStringList shown;
    for (const auto* caption : captions) {
      shown << caption->text();
      // Right below its own row: between it and the next.
      const std::size_t own = caption->text().startsWith(QStringLiteral("Screen")) ? 0 : 1;
      // A row at y = 40 with a height of 30 needs its caption at 70 or lower. For the first row
      // the caption must also begin above the second one; below the second there is no further row
      // to compare with.
      EXPECT_GE(top(caption), top(rows[own]) + rows[own]->height());
      if (own == 0) {
        EXPECT_LT(top(caption), top(rows[1]));
      }
    }
    // The full lists are compared, so a caption too many fails as well as a missing one or a wrong
    // order.
    EXPECT_EQ(shown, c.captions);
  }
}

// The capture state comes back while the click is handled: Stop must not
// read the button it has just turned into "Run" and start again.
TEST_F(SettingsWindowTest, TheStreamingTestButtonStartsAndStopsOnce) {
  platform_->permissionsAsked->screenCaptureGranted = true;
  model_->permissions()->refresh();
  // Replaces the fixture's window, whose default seams were not made from this model, with one
  // whose seams are. Pointers into the old window would be invalid from here on.
  window_ = std::make_unique<ui::CompanionSettingsWindow>(model_, app::desktopSettingsSeams(model_), folder_.path());
  window_->present();
  window_->tabs()->setCurrentIndex(3);
  testing::FakeScreenCapturePipeline& capture = *platform_->neighbours.capture;
  auto* button = window_->videoTab()->testButton();
  ASSERT_EQ(button->text(), QStringLiteral("Run a streaming test"));
  button->click();
  run();
  ASSERT_EQ(button->text(), QStringLiteral("Stop"));
  // Counted while the test is running, because starting may already have caused a stop. What
  // matters is that the click adds exactly one.
  const int stops = capture.stopCount();
  button->click();
  run();
  // A second start here would mean that the click on Stop had also been taken as a click on "Run".
  EXPECT_EQ(capture.starts().size(), 1u);
  EXPECT_EQ(capture.stopCount(), stops + 1);
  EXPECT_EQ(button->text(), QStringLiteral("Run a streaming test"));
  EXPECT_EQ(window_->videoTab()->statusLabel()->text(), QStringLiteral("Stopped"));
}

// A device's lease goes idle only after its capture stopped: the tab
// follows the lease itself, so the button comes back with nothing else
// happening (no tab switch, no refresh pass: virtual time stands still).
TEST_F(SettingsWindowTest, TheStreamingTestComesBackWhenADevicesStreamEnds) {
  // The two cases differ just in how the stream ends: by a message from the device, or by its
  // connection closing.
  struct Case {
    const char* name;
    std::function<void(Device&)> end;
  };
  const Case cases[] = {
      {"the device stops",
       [this](Device& device) {
         sendSecure(device, protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::stopStream>(
                                protocol::CompanionRequestID::random()));
       }},
      {"the device goes away",
       [this](Device& device) {
         device.connection->peerFinish();
         run();
       }},
  };
  platform_->permissionsAsked->screenCaptureGranted = true;
  model_->permissions()->refresh();
  window_->present();
  window_->tabs()->setCurrentIndex(3);
  auto* button = window_->videoTab()->testButton();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device device;
    startDeviceStream(device);
    // Both conditions have to hold before the end is triggered. If the lease were idle already, or
    // the button shown, the checks after it would pass without the stream having ended.
    ASSERT_FALSE(model_->secureRuntime()->streamLease().isIdle());
    ASSERT_TRUE(button->isHidden()) << "a device's stream has no test button";

    c.end(device);
    ASSERT_TRUE(model_->secureRuntime()->streamLease().isIdle());
    EXPECT_EQ(window_->videoTab()->statusLabel()->text(), QStringLiteral("Stopped"));
    // isHidden() looks at the widget's own state, regardless of whether the window or the tab
    // around it is on screen.
    EXPECT_FALSE(button->isHidden());
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(button->text(), QStringLiteral("Run a streaming test"));
  }
}

TEST_F(SettingsWindowTest, ForgetOnTheSecondOfTwoSameNamedDevicesRemovesExactlyThatOne) {
  testing::addPairedDevice(*secrets_, *model_->pairing());
  testing::addPairedDevice(*secrets_, *model_->pairing());
  run();
  // Taken before anything is forgotten. The order of this list is compared with the order of the
  // buttons, and its fingerprints decide later which device was left.
  auto clients = model_->pairing()->pairedClients().value();
  ASSERT_EQ(clients.size(), 2u);
  window_->present();
  window_->tabs()->setCurrentIndex(4);
  auto buttons = window_->securityTab()->forgetButtons();
  ASSERT_EQ(buttons.size(), 2u);
  // The label carries just the name, which both devices share, so the second button is picked by
  // its position.
  EXPECT_EQ(buttons[1]->accessibleName(), QStringLiteral("Forget ") + QString::fromStdString(clients[1].name));
  buttons[1]->click();
  run();
  // Shown going until the keyring has deleted its key.
  QCoreApplication::processEvents();
  // The buttons are fetched again and not taken from the earlier list, because the tab may have
  // built new ones in the meantime.
  ASSERT_EQ(window_->securityTab()->forgetButtons().size(), 2u);
  EXPECT_TRUE(window_->securityTab()->forgetButtons()[0]->isEnabled());
  EXPECT_FALSE(window_->securityTab()->forgetButtons()[1]->isEnabled());
  // The device stays in the list until the background work below has been released and run. Then
  // its row goes as well.
  EXPECT_EQ(model_->pairing()->pairedClients()->size(), 2u);
  while (platform_->background.release() > 0) run();
  const auto left = model_->pairing()->pairedClients().value();
  ASSERT_EQ(left.size(), 1u);
  // The fingerprint decides, since the name would be the same if the wrong device had been
  // removed.
  EXPECT_EQ(left.front().fingerprint, clients[0].fingerprint);
  QCoreApplication::processEvents();
  EXPECT_EQ(window_->securityTab()->forgetButtons().size(), 1u);
}

TEST_F(SettingsWindowTest, ShowingTheGeneralTabRefreshesTheUpdaterAndTheLoginItem) {
  window_->present();
  // Leaves General first. Selecting the tab that is already current changes nothing, so the switch
  // below would not count as showing it.
  window_->tabs()->setCurrentIndex(1);
  run();
  // Read after run(), so that work left over from opening the window is not counted as part of the
  // switch.
  const int updates = platform_->updateRefreshes;
  const int logins = platform_->loginItem->statusReads;
  window_->tabs()->setCurrentIndex(0);
  run();
  // Asks for more reads than before and not for a certain number, as one showing may read more
  // than once.
  EXPECT_GT(platform_->updateRefreshes, updates);
  EXPECT_GT(platform_->loginItem->statusReads, logins);
  // Another tab refreshes neither.
  const int updatesAfter = platform_->updateRefreshes;
  const int loginsAfter = platform_->loginItem->statusReads;
  window_->tabs()->setCurrentIndex(2);
  run();
  // Here the counts must be exactly equal: a single extra read would mean that other tabs trigger
  // the refresh too.
  EXPECT_EQ(platform_->updateRefreshes, updatesAfter);
  EXPECT_EQ(platform_->loginItem->statusReads, loginsAfter);
}

TEST_F(SettingsWindowTest, TheProcessHasOneWindowThatKeepsItsEditsWhenReopened) {
  // This holder makes a window of its own, apart from the fixture's window_, and builds it on the
  // first present().
  ui::CompanionSettingsWindowHolder holder(model_, {}, folder_.path());
  EXPECT_EQ(holder.window(), nullptr) << "built on the first request";
  ui::CompanionSettingsWindow& first = holder.present();
  EXPECT_TRUE(first.isVisible());
  first.tabs()->setCurrentIndex(1);
  first.networkTab()->portField()->selectAll();
  type(first.networkTab()->portField(), QStringLiteral("1234"));
  first.close();
  ui::CompanionSettingsWindow& again = holder.present();
  // The same address shows that closing hid the window and did not destroy it, which is why the
  // reference from the first call can still be used.
  EXPECT_EQ(&again, &first);
  EXPECT_TRUE(again.isVisible());
  EXPECT_EQ(again.networkTab()->portField()->text(), QStringLiteral("1234"));
  // The port typed above lives in the field alone. Closing and reopening must not store it.
  EXPECT_EQ(current().listenPort, 59590);
}

TEST_F(SettingsWindowTest, ShowLicensesOpensTheSheetAndDoneResetsTheFlag) {
  window_->present();
  window_->view().showLicenses();
  ui::ThirdPartyLicensesView* sheet = window_->licensesSheet();
  ASSERT_NE(sheet, nullptr);
  if (sheet == nullptr) return;
  EXPECT_TRUE(sheet->isVisible());
  // Accepting the dialog has to reach back into the view. If the flag stayed set, the view would
  // still count the sheet as open.
  sheet->accept();
  EXPECT_FALSE(window_->view().showsThirdPartyLicenses);
}

}  // namespace
}  // namespace tandrel::testing
