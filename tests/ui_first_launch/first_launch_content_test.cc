// What the first-launch window draws for each snapshot: identifiers, exact
// texts, accessible names and values, found as a screen reader would by
// name, not by position.

#include <QAccessible>
#include <QBuffer>
#include <QPushButton>

#include <chrono>
#include <set>

#include "app/companion_first_launch_steps.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "support/zbar_decode.h"
#include "ui/companion_notice.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_status_indicator.h"
#include "ui/companion_push_button.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/companion_switch.h"
#include "ui/first_launch/first_launch_content.h"
#include "ui/first_launch/first_launch_parts.h"
#include "ui/pairing_qr_image.h"
#include "ui/ui_test_fixture.h"
#include "ui_rig/shown_widget.h"
#include "platform/qrencode/pairing_qr_image.h"

namespace tandrel::testing {
namespace {

using Pairing = app::FirstLaunchSnapshot::Pairing;
using Kind = Pairing::Kind;
constexpr auto granted = app::CompanionPermissionState::granted;
// A fixed clock, so that remaining times are exact: a code expiring at kNow plus 299 seconds draws
// as 4:59 however long the test takes.
const auto kNow = std::chrono::system_clock::time_point{} + std::chrono::hours(500000);

QString q(const char* text) { return QString::fromUtf8(text); }

// Both permissions are granted, which leaves pairing as the current step, so a test can vary the
// pairing state alone.
app::FirstLaunchSnapshot ready(Pairing pairing) {
  app::FirstLaunchSnapshot snapshot;
  snapshot.screenRecording = granted;
  snapshot.accessibility = granted;
  snapshot.pairing = std::move(pairing);
  return snapshot;
}

// The kit's widgets carry no meta-object of their own, so Qt's typed
// lookups would match every widget.
template <class T>
QList<T*> all(const QWidget& root) {
  // Walks the descendants at any depth, but not the root itself. Tests that compare whole lists,
  // such as the step indicators and the notice messages, rely on the order findChildren gives.
  QList<T*> out;
  for (QWidget* widget : root.findChildren<QWidget*>()) {
    if (auto* typed = dynamic_cast<T*>(widget)) out << typed;
  }
  return out;
}
// Returns nullptr when nothing matches. Some tests use that to prove a widget is absent; the
// others must check the result before using it.
template <class T>
T* first(const QWidget& root) {
  const QList<T*> found = all<T>(root);
  return found.isEmpty() ? nullptr : found.front();
}

QStringList labelTexts(const QWidget& root) {
  QStringList texts;
  for (auto* label : all<ui::CompanionTextLabel>(root)) texts << label->text();
  return texts;
}

// A widget without an accessible interface gives an empty string, so the comparison fails with a
// readable message instead of a crash. Qt owns the interface, so it is not deleted here.
QString accessibleText(QWidget* widget, QAccessible::Text kind) {
  QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
  return face ? face->text(kind) : QString();
}

// Draws the content from a snapshot and records what its controls ask for. The callbacks write to
// the fixture's members, so content drawn here must not outlive the fixture; the tests hold it in
// locals.
class FirstLaunchContentTest : public UiTest {
 protected:
  // Only builds the widget tree, without showing it. Tests that depend on visibility or final
  // positions call showOnScreen themselves.
  std::unique_ptr<ui::FirstLaunchContent> draw(const app::FirstLaunchSnapshot& snapshot) {
    app::FirstLaunchActions actions;
    actions.allow = [this](app::CompanionPrivacyPane pane) { allowed.push_back(pane); };
    actions.showPairingCode = [this] { ++reveals; };
    actions.setOpensAtLogin = [this](bool on) { loginChoices.push_back(on); };
    return std::make_unique<ui::FirstLaunchContent>(snapshot, actions, opener_, [] { return kNow; });
  }
  // Returns nullptr both when no descendant has the name and when it has another type. To prove a
  // name is absent, use the default type; a null result for a specific type could also mean the
  // wrong class.
  template <class T = QWidget>
  T* find(const QWidget& root, const char* name) {
    return dynamic_cast<T*>(root.findChild<QWidget*>(QString::fromUtf8(name)));
  }
  // The step indicators' accessible names and states (read as descriptions), in step order.
  QStringList indicators(const QWidget& root) {
    // Each entry joins name and state, as in "Step 1 of 3 = Current", so one list comparison
    // covers the number, order and state of the steps.
    QStringList out;
    for (auto* row : all<ui::FirstLaunchStepRow>(root)) {
      out << accessibleText(&row->indicator(), QAccessible::Name) + " = " +
                 accessibleText(&row->indicator(), QAccessible::Description);
    }
    return out;
  }

  // Filled in call order, so the tests can check the sequence of requests as well as their
  // targets.
  std::vector<app::CompanionPrivacyPane> allowed;
  int reveals = 0;
  std::vector<bool> loginChoices;
};

TEST_F(FirstLaunchContentTest, BothRequiredLocksThePairingStep) {
  // A default snapshot has nothing granted: the first step is current, the second not started, and
  // the pairing step shows its locked line.
  auto content = draw(app::FirstLaunchSnapshot{});
  const QStringList texts = labelTexts(*content);
  EXPECT_TRUE(texts.contains(q("Set up this computer")));
  EXPECT_TRUE(texts.contains(q("Three steps, about a minute.")));
  EXPECT_TRUE(texts.contains(q("Allow Screen Recording")));
  EXPECT_TRUE(texts.contains(q("So your iPad or iPhone can see this computer\u2019s screen.")));
  EXPECT_TRUE(texts.contains(q("Allow Accessibility")));
  EXPECT_TRUE(texts.contains(q("So you can click and type on this computer from your device.")));
  EXPECT_TRUE(texts.contains(q("Your iPad or iPhone can only reach this computer while the Companion is running. This "
                               "computer then shows up in Tandrel by itself.")));
  EXPECT_EQ(indicators(*content), (QStringList{"Step 1 of 3 = Current", "Step 2 of 3 = Not started",
                                               "Step 3 of 3 = Not started"}));
  auto* locked = find<ui::CompanionTextLabel>(*content, "companion.firstLaunch.pairingLocked");
  ASSERT_NE(locked, nullptr);
  EXPECT_EQ(locked->text(), q("Pairing starts here once both permissions are allowed."));

  // The step cards are looked up first so that each button search stays inside its own card; both
  // buttons show the same text.
  auto* screen = find(*content, "companion.firstLaunch.screenRecording");
  auto* access = find(*content, "companion.firstLaunch.accessibility");
  ASSERT_NE(screen, nullptr);
  ASSERT_NE(access, nullptr);
  auto* screenAllow = first<ui::CompanionPushButton>(*screen);
  auto* accessAllow = first<ui::CompanionPushButton>(*access);
  ASSERT_NE(screenAllow, nullptr);
  ASSERT_NE(accessAllow, nullptr);
  EXPECT_EQ(screenAllow->text(), q("Allow\u2026"));
  EXPECT_EQ(screenAllow->accessibleName(), q("Allow Screen Recording"));
  // Only the current step's button is prominent; the later step's button is there but plain.
  EXPECT_TRUE(screenAllow->isProminent());
  EXPECT_EQ(accessAllow->accessibleName(), q("Allow Accessibility"));
  EXPECT_FALSE(accessAllow->isProminent());
  EXPECT_EQ(find(*content, "companion.firstLaunch.screenRecording.waiting"), nullptr);
  // Clicked in reverse step order on purpose. Qt's click() does nothing on a disabled button, so
  // the recorded order also shows that Accessibility can be allowed before Screen Recording.
  accessAllow->click();
  screenAllow->click();
  EXPECT_EQ(allowed, (std::vector{app::CompanionPrivacyPane::accessibility, app::CompanionPrivacyPane::screenRecording}));

  auto* login = find<ui::CompanionSwitch>(*content, "companion.firstLaunch.openAtLogin");
  ASSERT_NE(login, nullptr);
  EXPECT_TRUE(login->isChecked());
  EXPECT_EQ(login->accessibleName(), q("Open Tandrel Companion at login"));
  // The switch starts on, so one click must report false, exactly once.
  login->click();
  EXPECT_EQ(loginChoices, std::vector<bool>{false});
}

TEST_F(FirstLaunchContentTest, AccessibilityPendingShowsItsWaitingLineOnly) {
  app::FirstLaunchSnapshot snapshot;
  // With one of three steps done, the subtitle counts two left and the second step becomes
  // current.
  snapshot.screenRecording = granted;
  snapshot.pendingPermission = app::CompanionPrivacyPane::accessibility;
  auto content = draw(snapshot);
  EXPECT_TRUE(labelTexts(*content).contains(q("Two steps left.")));
  EXPECT_TRUE(labelTexts(*content).contains(q("Screen Recording")));
  auto* screen = find(*content, "companion.firstLaunch.screenRecording");
  ASSERT_NE(screen, nullptr);
  // The search is limited to the Screen Recording card, because the Accessibility card still has
  // its button.
  EXPECT_EQ(first<QPushButton>(*screen), nullptr) << "a granted step has no button";
  EXPECT_TRUE(labelTexts(*screen).contains(q("Granted")));
  EXPECT_EQ(indicators(*content), (QStringList{"Step 1 of 3 = Done", "Step 2 of 3 = Current",
                                               "Step 3 of 3 = Not started"}));
  EXPECT_EQ(find(*content, "companion.firstLaunch.screenRecording.waiting"), nullptr);
  auto* waiting = find<ui::FirstLaunchWaitingLine>(*content, "companion.firstLaunch.accessibility.waiting");
  ASSERT_NE(waiting, nullptr);
  EXPECT_EQ(waiting->textLabel().text(),
            q("Input needs the XTEST extension, which this X server does not offer."));
  EXPECT_TRUE(find(*content, "companion.firstLaunch.accessibility")->isAncestorOf(waiting));
}

// Where the session can grant neither, each step says why as the window
// first draws, before any "Allow…", and without a spinner: nothing is
// pending. The pending Accessibility step above keeps its spinner.
TEST_F(FirstLaunchContentTest, ASessionThatCannotGrantSaysWhyUnderEachStepFromTheStart) {
  // Looks only below the given line, so a spinner elsewhere in the window does not count.
  const auto spinnerIn = [](const QWidget& line) { return first<ui::CompanionStatusIndicator>(line) != nullptr; };
  app::FirstLaunchSnapshot pending;
  pending.screenRecording = granted;
  pending.pendingPermission = app::CompanionPrivacyPane::accessibility;
  // Acts as the control for the blocked case: it shows that the helper does find a spinner in a
  // waiting line, so the false results further down mean something.
  auto pendingContent = draw(pending);
  auto* pendingLine = find(*pendingContent, "companion.firstLaunch.accessibility.waiting");
  ASSERT_NE(pendingLine, nullptr);
  EXPECT_TRUE(spinnerIn(*pendingLine));

  app::FirstLaunchSnapshot wayland;
  // Both blockers are set and no permission is pending, so the explanation has to come from the
  // blocker alone.
  wayland.screenRecordingBlocker = app::CompanionPermissionBlocker::waylandSession;
  wayland.accessibilityBlocker = app::CompanionPermissionBlocker::waylandSession;
  auto content = draw(wayland);
  struct Step {
    const char* card;
    const char* line;
    const char* text;
  };
  for (const Step& step :
       {Step{"companion.firstLaunch.screenRecording", "companion.firstLaunch.screenRecording.waiting",
             "Screen sharing needs an X11 session: log out and choose one on the login screen (often "
             "\u201CXorg\u201D)."},
        Step{"companion.firstLaunch.accessibility", "companion.firstLaunch.accessibility.waiting",
             "Input needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D)."}}) {
    SCOPED_TRACE(step.card);
    auto* line = find<ui::FirstLaunchWaitingLine>(*content, step.line);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->textLabel().text(), q(step.text));
    // The accessible name is checked too, so a screen reader gets the same explanation as the eye.
    EXPECT_EQ(line->accessibleName(), q(step.text));
    EXPECT_FALSE(spinnerIn(*line));
    EXPECT_TRUE(find(*content, step.card)->isAncestorOf(line));
  }
  // Drawing the blocked steps must not ask for a permission by itself; only a click may.
  EXPECT_TRUE(allowed.empty());
  EXPECT_NE(first<ui::CompanionPushButton>(*find(*content, "companion.firstLaunch.accessibility")), nullptr)
      << "\u201CAllow\u2026\u201D stays";
}

TEST_F(FirstLaunchContentTest, EveryPairingStateDrawsItsOwnContent) {
  // Expires 299 seconds after the fixed clock, which is where the 4:59 in the "code" case comes
  // from.
  const app::FirstLaunchCode code{"123456", kNow + std::chrono::seconds(299)};
  auto image = platform::makePairingQRImage("tandrel://pair?code=123456");
  // Stops here if no image could be made, because the table below dereferences it.
  ASSERT_TRUE(image);
  struct Expect {
    const char* objectName;  // nullptr: look among every label's text
    const char* text;
  };
  // One row per pairing state. The spacing defaults to 12, and only the "qr" row overrides it,
  // with 16.
  struct Case {
    const char* name;
    Pairing pairing;
    std::vector<Expect> expected;
    int spacing = 12;
  };
  // The general Tailscale sentence and the line about pairing, joined by one blank into a single
  // label.
  const char* tailscale =
      "Tandrel Companion only works over your Tailscale network. Install Tailscale, then sign in on this computer and on "
      "your iPad or iPhone with the same account. Pairing starts here as soon as Tailscale connects.";
  // The "codeLoading" row expects no text of its own, so only the checks shared by the rows apply
  // to it; its spinner is covered in the next test.
  const Case cases[] = {
      {"codeHidden",
       Pairing::of(Kind::codeHidden),
       {{nullptr, "If an agent is setting up this computer, wait for its next step. Otherwise, show your pairing code."},
        {"companion.firstLaunch.showCode", "Show pairing code"}}},
      {"code",
       Pairing::showing(code),
       {{nullptr, "Enter this code in Tandrel"},
        {"companion.firstLaunch.code", "123456"},
        {nullptr, "Expires in 4:59 \u00B7 works once"}}},
      {"qr",
       Pairing::qr(code, *image),
       {{nullptr, "Scan this code with the camera on your iPad or iPhone, then open it in Tandrel."},
        {nullptr, "Or enter this code in Tandrel"},
        {"companion.firstLaunch.code", "123456"}},
       16},
      {"tailscaleRequired", Pairing::of(Kind::tailscaleRequired), {{nullptr, "Tailscale isn\u2019t connected on this computer"}, {nullptr, tailscale}}},
      {"restarting", Pairing::of(Kind::restarting), {{nullptr, "Restarting Tandrel Companion. This takes a few seconds."}}},
      {"starting", Pairing::of(Kind::starting), {{nullptr, "Starting\u2026"}}},
      {"serviceOff",
       Pairing::of(Kind::serviceOff),
       {{nullptr,
         "Connections are off. Turn on \u201CAllow connections\u201D in the Tandrel Companion menu to pair a device."}}},
      {"codeLoading", Pairing::of(Kind::codeLoading), {}},
      {"failed", Pairing::failed("Port in use"), {{nullptr, "Port in use"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto content = draw(ready(c.pairing));
    ui::FirstLaunchStepCard& card = content->pairingCard();
    EXPECT_EQ(card.spacing(), c.spacing);
    EXPECT_TRUE(labelTexts(*content).contains(q("Last step: pair your iPad or iPhone.")));
    EXPECT_TRUE(labelTexts(card).contains(q("Pair your iPad or iPhone")));
    // Searching the pairing card alone yields a single indicator, and it is current because both
    // permissions are granted.
    EXPECT_EQ(indicators(card), QStringList{"Step 3 of 3 = Current"});
    for (const auto& e : c.expected) {
      SCOPED_TRACE(e.text);
      if (e.objectName == nullptr) {
        // On a mismatch the card's actual labels are printed, since a bare false would not show
        // what was drawn instead.
        EXPECT_TRUE(labelTexts(card).contains(q(e.text))) << labelTexts(card).join(" | ").toStdString();
        continue;
      }
      QWidget* widget = find(card, e.objectName);
      ASSERT_NE(widget, nullptr);
      // Reads the text through Qt's property system, so the same line serves both labels and
      // buttons without knowing the widget's class.
      EXPECT_EQ(widget->property("text").toString(), q(e.text));
    }
    // Identifiers appear exactly in their own states.
    EXPECT_EQ(find(card, "companion.firstLaunch.restarting") != nullptr, c.pairing.kind == Kind::restarting);
    // Comparing two booleans checks both directions: the identifier must be there in its own state
    // and missing in the others. The code label is the one shared by two states, with and without
    // the QR image.
    EXPECT_EQ(find(card, "companion.firstLaunch.tailscaleRequired") != nullptr,
              c.pairing.kind == Kind::tailscaleRequired);
    EXPECT_EQ(find(card, "companion.firstLaunch.showCode") != nullptr, c.pairing.kind == Kind::codeHidden);
    EXPECT_EQ(find(card, "companion.firstLaunch.qr") != nullptr, c.pairing.kind == Kind::qr);
    EXPECT_EQ(find(card, "companion.firstLaunch.code") != nullptr,
              c.pairing.kind == Kind::qr || c.pairing.kind == Kind::code);
  }
}

TEST_F(FirstLaunchContentTest, TheCodeIsLargeSelectableAndSpelledOut) {
  auto image = platform::makePairingQRImage("tandrel://pair?code=042917");
  ASSERT_TRUE(image);
  // The code starts with 0, so the test would notice if it were handled as a number and lost that
  // digit.
  auto content = draw(ready(Pairing::qr({"042917", kNow + std::chrono::seconds(120)}, *image)));
  auto* code = find<ui::CompanionTextLabel>(*content, "companion.firstLaunch.code");
  ASSERT_NE(code, nullptr);
  // Digits separated by blanks are read one by one instead of as one large number.
  EXPECT_EQ(code->accessibleName(), q("0 4 2 9 1 7"));
  EXPECT_TRUE(code->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
  EXPECT_EQ(code->font().pixelSize(), 36);
  EXPECT_TRUE(code->font().bold());
  EXPECT_TRUE(code->font().family().contains("Mono"));
  auto* qr = find<ui::PairingQRImage>(*content, "companion.firstLaunch.qr");
  ASSERT_NE(qr, nullptr);
  // Nothing has laid the widget out yet, so it is first brought to its preferred size; without
  // this the size would say nothing about the image.
  qr->adjustSize();
  EXPECT_EQ(qr->size(), QSize(176, 176));
  EXPECT_EQ(accessibleText(qr, QAccessible::Name), q("Pairing QR code"));

  ASSERT_TRUE(showOnScreen(*content));
  // Checked before and after selecting, so that the later true can only come from the selection
  // and not from something else in the label.
  EXPECT_FALSE(paintsHighlight(*code));
  code->setSelection(0, 6);
  EXPECT_EQ(code->selectedText(), q("042917"));
  EXPECT_TRUE(paintsHighlight(*code)) << "a selection you can see";

  auto loading = draw(ready(Pairing::of(Kind::codeLoading)));
  auto* spinner = first<ui::CompanionStatusIndicator>(loading->pairingCard());
  ASSERT_NE(spinner, nullptr);
  EXPECT_EQ(accessibleText(spinner, QAccessible::Name), q("Pair your iPad or iPhone"));
  // Needed before reading the state below: Qt reports a widget that is not shown as invisible to
  // accessibility.
  ASSERT_TRUE(showOnScreen(*loading));
  QAccessibleInterface* read = QAccessible::queryAccessibleInterface(spinner);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->role(), QAccessible::ProgressBar);
  EXPECT_FALSE(read->state().invisible) << "the spinner's label is read";

  auto hidden = draw(ready(Pairing::of(Kind::codeHidden)));
  // click() works on a button that is not on screen, so this content is never shown.
  find<QPushButton>(*hidden, "companion.firstLaunch.showCode")->click();
  EXPECT_EQ(reveals, 1);
}

TEST_F(FirstLaunchContentTest, TheDrawnQRCodeReadsAsItsLink) {
  TANDREL_REQUIRE_TOOL("zbarimg");
  const std::string link =
      "tandrel://pair?host=100.64.0.1&port=59590&code=042917&name=Studio%20Mac&fp=AB:CD:EF:01:23:45:67:89:AB:CD";
  // Builds the image from the same string the decoder must return, so the comparison at the end
  // covers the whole path from link to drawn pixels.
  auto image = platform::makePairingQRImage(link);
  ASSERT_TRUE(image);
  auto content = draw(ready(Pairing::qr({"042917", kNow + std::chrono::seconds(120)}, *image)));
  // The width is fixed before adjustSize, so that the height is worked out for text wrapped at
  // 560.
  content->setFixedWidth(560);
  content->adjustSize();
  QByteArray png;
  // The buffer writes into the byte array through a pointer, so the array is declared first and
  // must stay alive as long as the buffer does.
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  // grab() renders the widget without a window on screen, and PNG is lossless, so the decoder gets
  // the pixels as they were drawn.
  ASSERT_TRUE(content->grab().toImage().save(&buffer, "PNG"));
  const auto read = zbarDecode(base::ByteView(reinterpret_cast<const std::uint8_t*>(png.constData()),
                                              static_cast<std::size_t>(png.size())));
  ASSERT_TRUE(read) << "no QR code found in the drawn window";
  EXPECT_EQ(*read, link);
}

TEST_F(FirstLaunchContentTest, PairingErrorsFollowTheStatesOwnNotice) {
  auto failed = ready(Pairing::failed("The listener failed."));
  // Both errors are set at once: the state's own failure must come first and the pairing error
  // after it, with neither replacing the other.
  failed.pairingError = "Too many incorrect codes.";
  auto content = draw(failed);
  QStringList messages;
  for (auto* notice : all<ui::CompanionNotice>(content->pairingCard())) {
    // Asserted because the label is dereferenced at the end of the loop.
    ASSERT_NE(notice->messageLabel(), nullptr);
    EXPECT_FALSE(notice->hasCard());
    EXPECT_EQ(notice->symbol().name(), "exclamationmark.triangle.fill");
    messages << notice->messageLabel()->text();
  }
  EXPECT_EQ(messages, (QStringList{"The listener failed.", "Too many incorrect codes."}));

  app::FirstLaunchSnapshot locked;
  // A locked step has no notice of its own, so the pairing error must be the only one, shown
  // alongside the locked line.
  locked.pairingError = "Too many incorrect codes.";
  // Assigning destroys the first content and its widgets. The messages collected above are string
  // copies, so they are not affected.
  content = draw(locked);
  ASSERT_NE(find(content->pairingCard(), "companion.firstLaunch.pairingLocked"), nullptr);
  const auto notices = all<ui::CompanionNotice>(content->pairingCard());
  // The count is asserted before the first element is read.
  ASSERT_EQ(notices.size(), 1);
  EXPECT_EQ(notices[0]->messageLabel()->text(), q("Too many incorrect codes."));
}

// Laid out 560 wide as the window does: the open-at-login toggle is a plain
// toggle, its switch right after its label and 20 from what is above and
// below it; a done step's title starts where a numbered step's does.
TEST_F(FirstLaunchContentTest, TheToggleSitsBesideItsLabelAndTheStepTitlesLineUp) {
  app::FirstLaunchSnapshot snapshot;
  // One grant gives one done, one current and one upcoming step, so the title comparison at the
  // end covers all three looks.
  snapshot.screenRecording = granted;
  snapshot.opensAtLogin = true;
  auto content = draw(snapshot);
  content->setFixedWidth(560);
  ASSERT_TRUE(showOnScreen(*content));
  // Converts a widget's place to coordinates of the content, so widgets with different parents can
  // be compared. The results hold only after the layout has run, so it is called after
  // showOnScreen.
  const auto placed = [&](const QWidget& widget) {
    return QRect(widget.mapTo(content.get(), QPoint(0, 0)), widget.size());
  };
  auto* login = find<ui::CompanionSwitch>(*content, "companion.firstLaunch.openAtLogin");
  ASSERT_NE(login, nullptr);
  // The toggle row is reached through the switch's direct parent; wrapping the switch in another
  // widget would make this cast null.
  auto* toggle = dynamic_cast<ui::CompanionToggleRow*>(login->parentWidget());
  ASSERT_NE(toggle, nullptr);
  const QRect label = placed(toggle->titleLabel());
  EXPECT_EQ(label.width(), toggle->titleLabel().sizeHint().width()) << "the label keeps its text's width";
  // QRect::right() is the last pixel inside, left + width - 1, hence the extra - 1. A label at 0
  // that is 100 wide has right 99, and a switch at 108 gives 108 - 99 - 1 = 8. The vertical gaps
  // below use bottom() the same way.
  EXPECT_EQ(placed(*login).left() - label.right() - 1, 8) << "the switch follows its label";
  const QRect row = placed(*toggle);
  EXPECT_EQ(row.height(), login->height()) << "no row padding";
  EXPECT_EQ(row.top() - placed(content->pairingCard()).bottom() - 1, 20) << "gap above";
  ui::CompanionTextLabel* note = nullptr;
  for (auto* text : all<ui::CompanionTextLabel>(*content)) {
    // The note is found by the start of its text, which tells it apart from the other labels.
    if (text->text().startsWith(q("Your iPad or iPhone can only reach"))) note = text;
  }
  ASSERT_NE(note, nullptr);
  EXPECT_EQ(placed(*note).top() - row.bottom() - 1, 20) << "gap below";

  // Equal positions collapse into one entry, so size 1 means the titles line up. It also fails if
  // no step row is found, since the set would then be empty.
  std::set<int> titles;
  for (auto* step : all<ui::FirstLaunchStepRow>(*content)) titles.insert(placed(step->titleLabel()).left());
  EXPECT_EQ(titles.size(), 1u) << "done, current and upcoming titles at one x";
}

}  // namespace
}  // namespace tandrel::testing
