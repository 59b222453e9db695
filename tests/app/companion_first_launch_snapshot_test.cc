// The first-launch window's decisions: the pairing step's state by its
// first matching rule, the subtitle, the current step and each permission
// card's row.

#include <gtest/gtest.h>

#include "app/companion_first_launch_snapshot.h"
#include "app/companion_first_launch_steps.h"

namespace tandrel::app {
namespace {

using Pairing = FirstLaunchSnapshot::Pairing;
using Kind = Pairing::Kind;
using Listener = network::CompanionListenerState;
constexpr auto granted = CompanionPermissionState::granted;
constexpr auto required = CompanionPermissionState::required;

// The id is random, so two invitations differ even when their codes are equal. The expiry is a
// fixed 1000 seconds after the default date, the same for every invitation made here, so it cannot
// tell two of them apart.
network::PairingInvitation invitation(std::string code) {
  network::PairingInvitation made;
  made.id = base::Uuid::random();
  made.verificationCode = std::move(code);
  made.expiresAt = base::Date{} + std::chrono::seconds(1000);
  return made;
}

// Ties a drawing to its invitation by copying the id, code and expiry. The image bytes are the
// same for every drawing, so a test that needs two different images has to change them itself.
CompanionPairingQRDrawing drawing(const network::PairingInvitation& of) {
  CompanionPairingQRDrawing drawn;
  drawn.content.invitationID = of.id;
  drawn.content.verificationCode = of.verificationCode;
  drawn.content.expiresAt = of.expiresAt;
  drawn.content.link = "tandrel://pair?code=" + of.verificationCode;
  drawn.image.width = drawn.image.height = 8;
  drawn.image.png = {1, 2, 3};
  return drawn;
}

// The baseline that passes every gate before the code itself: permissions are ready and the
// listener is up. Left unchanged it gives codeHidden, so each case below only has to state what it
// changes.
FirstLaunchPairingInputs readyInputs() {
  FirstLaunchPairingInputs inputs;
  inputs.permissionsReady = true;
  inputs.listener = Listener::ready({"100.64.1.2"}, 59590);
  return inputs;
}

// The cases fix this order of rules: a pending restart, missing permissions, connections switched
// off, the listener's state, a drawing that matches the active invitation, and last the revealed
// code. Several cases set two conditions at once to prove which one wins, so a reordering of the
// rules shows up here.
TEST(FirstLaunchPairingState, FirstMatchingRuleDecides) {
  const auto active = invitation("123456");
  const auto older = invitation("654321");
  struct Case {
    const char* name;
    std::function<void(FirstLaunchPairingInputs&)> change;
    Pairing expected;
  };
  const Case cases[] = {
      {"permissions not ready, no restart", [](auto& in) { in.permissionsReady = false; }, Pairing::of(Kind::locked)},
      {"restart pending beats every listener state",
       [](auto& in) {
         // With the failed listener alone the result would be failed("boom"); the pending restart
         // hides that text.
         in.restartPending = true;
         in.listener = Listener::failed("boom");
       },
       Pairing::of(Kind::restarting)},
      {"restart pending while not ready",
       [](auto& in) {
         // Missing permissions alone give locked, so this pair proves that the restart is tested
         // before the permissions.
         in.permissionsReady = false;
         in.restartPending = true;
       },
       Pairing::of(Kind::restarting)},
      {"locked beats connections off",
       [](auto& in) {
         // Both locked and serviceOff would fit these inputs. Permissions come first, so the step
         // stays locked until they are granted, whatever the switch says.
         in.permissionsReady = false;
         in.isListenerEnabled = false;
       },
       Pairing::of(Kind::locked)},
      {"connections off whatever the listener",
       [](auto& in) {
         in.isListenerEnabled = false;
         in.listener = Listener::waitingForTailnet();
       },
       Pairing::of(Kind::serviceOff)},
      {"listener failed keeps its text", [](auto& in) { in.listener = Listener::failed("Port in use"); },
       Pairing::failed("Port in use")},
      {"waiting for the tailnet", [](auto& in) { in.listener = Listener::waitingForTailnet(); },
       Pairing::of(Kind::tailscaleRequired)},
      {"stopped is starting, not off", [](auto& in) { in.listener = Listener::stopped(); }, Pairing::of(Kind::starting)},
      {"starting", [](auto& in) { in.listener = Listener::starting(); }, Pairing::of(Kind::starting)},
      {"ready, nothing revealed or drawn", [](auto&) {}, Pairing::of(Kind::codeHidden)},
      {"revealed before any invitation", [](auto& in) { in.codeRevealed = true; }, Pairing::of(Kind::codeLoading)},
      {"revealed with an invitation",
       [&](auto& in) {
         // A revealed code needs an invitation to take its digits and expiry from; without one the
         // previous case stays at codeLoading.
         in.codeRevealed = true;
         in.activeInvitation = active;
       },
       Pairing::showing({"123456", active.expiresAt})},
      {"a drawing of the active invitation",
       [&](auto& in) {
         // codeRevealed stays unset here: a matching drawing is enough to show the QR, and the
         // digits come along with it.
         in.activeInvitation = active;
         in.drawnQR = drawing(active);
       },
       Pairing::qr({"123456", active.expiresAt}, drawing(active).image)},
      {"a drawing of an older invitation, code hidden",
       [&](auto& in) {
         // A drawing left over from an earlier invitation counts as no drawing. The result falls
         // back to what codeRevealed asks for, which is the hidden code here and the active
         // invitation's digits in the next case, never the old 654321.
         in.activeInvitation = active;
         in.drawnQR = drawing(older);
       },
       Pairing::of(Kind::codeHidden)},
      {"a drawing of an older invitation, code revealed",
       [&](auto& in) {
         in.activeInvitation = active;
         in.drawnQR = drawing(older);
         in.codeRevealed = true;
       },
       Pairing::showing({"123456", active.expiresAt})},
      {"a drawing but no active invitation",
       [&](auto& in) { in.drawnQR = drawing(active); },
       Pairing::of(Kind::codeHidden)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh inputs for each case, since change edits them in place and would otherwise leak into
    // the next one.
    auto inputs = readyInputs();
    c.change(inputs);
    EXPECT_EQ(firstLaunchPairingState(inputs), c.expected);
  }
}

// The two results follow different rules. The index is the first step not yet granted, while the
// subtitle counts the steps that remain, with pairing as the third. With only accessibility
// granted the index is 0, yet two steps are left, the same subtitle as when only screen recording
// is granted and the index is 1.
TEST(FirstLaunchSnapshot, SubtitleAndCurrentStepFollowTheRequiredPermissions) {
  struct Case {
    CompanionPermissionState screen, accessibility;
    int current;
    const char* subtitle;
  };
  const Case cases[] = {
      {required, required, 0, "Three steps, about a minute."},
      {granted, required, 1, "Two steps left."},
      {required, granted, 0, "Two steps left."},
      {granted, granted, 2, "Last step: pair your iPad or iPhone."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subtitle);
    FirstLaunchSnapshot snapshot;
    snapshot.screenRecording = c.screen;
    snapshot.accessibility = c.accessibility;
    EXPECT_EQ(snapshot.currentStepIndex(), c.current);
    EXPECT_EQ(snapshot.subtitle(), c.subtitle);
  }
}

// Only a change of code alone may be shown in place of the present one.
TEST(FirstLaunchSnapshot, DiffersOnlyInCodeWhenBothShowACodeTheSameWay) {
  const auto first = invitation("123456");
  const auto next = invitation("654321");
  FirstLaunchSnapshot qr;
  qr.screenRecording = qr.accessibility = granted;
  qr.pairing = Pairing::qr({"123456", first.expiresAt}, drawing(first).image);
  // Copying first keeps every field outside the pairing equal, so any false result below comes
  // from what a case changes on top.
  FirstLaunchSnapshot qrNext = qr;
  // The expiry moves along with the digits and the image, here 300 seconds later, and all three
  // together still count as a change of code only.
  qrNext.pairing = Pairing::qr({"654321", next.expiresAt + std::chrono::seconds(300)}, drawing(next).image);
  // drawing() gives every image the same bytes, so they are replaced to make the two QR images
  // really differ.
  qrNext.pairing.image->png = {4, 5, 6};
  struct Case {
    const char* name;
    FirstLaunchSnapshot from, to;
    bool onlyCode;
  };
  // Takes the snapshot by value, so the change touches a copy and qr and qrNext stay as they are
  // for the other cases.
  const auto with = [](FirstLaunchSnapshot snapshot, const std::function<void(FirstLaunchSnapshot&)>& change) {
    change(snapshot);
    return snapshot;
  };
  const auto showing = [](FirstLaunchSnapshot snapshot, FirstLaunchCode code) {
    snapshot.pairing = Pairing::showing(std::move(code));
    return snapshot;
  };
  // Both sides must show a code in the same form, QR or digits, and agree in everything else.
  // Equal snapshots pass, but two hidden codes do not, even though nothing differs between them.
  const Case cases[] = {
      {"a new QR and code", qr, qrNext, true},
      {"the same", qr, qr, true},
      {"new digits", showing(qr, {"123456", first.expiresAt}), showing(qr, {"654321", next.expiresAt}), true},
      {"digits to a QR", showing(qr, {"123456", first.expiresAt}), qr, false},
      {"a QR to digits", qr, showing(qr, {"123456", first.expiresAt}), false},
      {"a new code and an error", qr, with(qrNext, [](auto& s) { s.pairingError = "Too many incorrect codes."; }),
       false},
      {"a new code and a permission", qr,
       with(qrNext, [](auto& s) { s.accessibility = CompanionPermissionState::required; }), false},
      {"a new code and the login switch", qr, with(qrNext, [](auto& s) { s.opensAtLogin = false; }), false},
      {"no code either side", with(qr, [](auto& s) { s.pairing = Pairing::of(Kind::codeHidden); }),
       with(qr, [](auto& s) { s.pairing = Pairing::of(Kind::codeHidden); }), false},
      {"a QR to a hidden code", qr, with(qr, [](auto& s) { s.pairing = Pairing::of(Kind::codeHidden); }), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from.differsOnlyInCode(c.to), c.onlyCode);
    // The answer must not depend on which snapshot is the present one, so each pair is also tried
    // the other way round.
    EXPECT_EQ(c.to.differsOnlyInCode(c.from), c.onlyCode);
  }
}

TEST(FirstLaunchSteps, PhaseTextsAndLabels) {
  using Phase = FirstLaunchStepPhase;
  EXPECT_EQ((Phase{Phase::Kind::upcoming, 1}).accessibilityValue(), "Not started");
  EXPECT_EQ((Phase{Phase::Kind::current, 2}).accessibilityValue(), "Current");
  EXPECT_EQ((Phase{Phase::Kind::done, 3}).accessibilityValue(), "Done");
  // Step numbers in phases and labels count from 1, while firstLaunchPermissionStep takes an index
  // from 0: index 0 gives a phase numbered 1.
  EXPECT_EQ(firstLaunchStepAccessibilityLabel(2), "Step 2 of 3");
  // Equality covers the number as well as the kind, so the phase checks further down also verify a
  // card's place in the order.
  EXPECT_NE((Phase{Phase::Kind::current, 1}), (Phase{Phase::Kind::current, 2}));
}

TEST(FirstLaunchSteps, PermissionCardsByState) {
  using Phase = FirstLaunchStepPhase;
  // A default snapshot acts as if both permissions were missing. Only the first card is then
  // current and prominent; the second waits as upcoming.
  FirstLaunchSnapshot both;
  auto screen = firstLaunchPermissionStep(both, 0);
  auto access = firstLaunchPermissionStep(both, 1);
  EXPECT_EQ(screen.identifier, "companion.firstLaunch.screenRecording");
  EXPECT_EQ(screen.phase, (Phase{Phase::Kind::current, 1}));
  EXPECT_EQ(screen.title, "Allow Screen Recording");
  EXPECT_EQ(screen.detail, "So your iPad or iPhone can see this computer\u2019s screen.");
  EXPECT_TRUE(screen.prominent);
  EXPECT_EQ(access.identifier, "companion.firstLaunch.accessibility");
  EXPECT_EQ(access.phase, (Phase{Phase::Kind::upcoming, 2}));
  EXPECT_EQ(access.title, "Allow Accessibility");
  EXPECT_EQ(access.detail, "So you can click and type on this computer from your device.");
  EXPECT_FALSE(access.prominent);

  // The waiting line only under the pane the user was sent to, while it is
  // still required.
  FirstLaunchSnapshot pending;
  // Granting the first permission moves the current step to index 1, which makes the accessibility
  // card prominent. The granted card keeps a short title and loses its detail.
  pending.screenRecording = granted;
  pending.pendingPermission = CompanionPrivacyPane::accessibility;
  screen = firstLaunchPermissionStep(pending, 0);
  access = firstLaunchPermissionStep(pending, 1);
  EXPECT_TRUE(screen.granted);
  EXPECT_EQ(screen.title, "Screen Recording");
  EXPECT_EQ(screen.phase, (Phase{Phase::Kind::done, 1}));
  EXPECT_FALSE(screen.detail);
  EXPECT_FALSE(screen.waitingLine);
  EXPECT_TRUE(access.waitingLine);
  EXPECT_TRUE(access.prominent);
  // pendingPermission still names accessibility, so it is the grant alone that removes the waiting
  // line.
  pending.accessibility = granted;
  EXPECT_FALSE(firstLaunchPermissionStep(pending, 1).waitingLine);
}

// A step the session cannot grant says why from the start, without a
// spinner, since nothing is pending; a step the user was sent to without a
// blocker known says what the session likely lacks, with a spinner.
TEST(FirstLaunchSteps, TheWaitingLineSaysWhatTheSessionLacks) {
  using Blocker = CompanionPermissionBlocker;
  const std::string session = "Screen sharing needs an X11 session: log out and choose one on the login screen "
                              "(often \u201CXorg\u201D).";
  const std::string input = "Input needs an X11 session: log out and choose one on the login screen (often "
                            "\u201CXorg\u201D).";
  // Expected for input when an X display works but the extension is missing, so logging in to
  // another session is not the advice given.
  const std::string xtest = "Input needs the XTEST extension, which this X server does not offer.";
  using Line = std::optional<std::string>;
  // Each case gives the permission state, the known blockers and the pane the user was sent to,
  // then the line expected on each card. An empty line means that the card shows none.
  struct Case {
    const char* name;
    CompanionPermissionState screen;
    std::optional<Blocker> screenBlocker;
    std::optional<Blocker> inputBlocker;
    std::optional<CompanionPrivacyPane> pending;
    Line screenLine;
    Line inputLine;
    bool spinner;  // of the line shown
  };
  // Without a known blocker the input line is chosen by the screen permission: required gives the
  // X11 session text, granted gives the XTEST text. A known blocker shows its line with nothing
  // pending, and it also keeps the spinner off when the user was sent to that pane, as in the
  // second Wayland case.
  const Case cases[] = {
      {"sent to screen recording", required, {}, {}, CompanionPrivacyPane::screenRecording, session, {}, true},
      {"sent to accessibility, no display", required, {}, {}, CompanionPrivacyPane::accessibility, {}, input, true},
      {"sent to accessibility, a display", granted, {}, {}, CompanionPrivacyPane::accessibility, {}, xtest, true},
      {"nothing asked, nothing blocked", required, {}, {}, {}, {}, {}, false},
      {"Wayland", required, Blocker::waylandSession, Blocker::waylandSession, {}, session, input, false},
      {"Wayland, sent to accessibility", required, Blocker::waylandSession, Blocker::waylandSession,
       CompanionPrivacyPane::accessibility, session, input, false},
      {"no X display", required, Blocker::noXDisplay, Blocker::noXDisplay, {}, session, input, false},
      {"no XTEST", granted, {}, Blocker::noXTest, {}, {}, xtest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FirstLaunchSnapshot snapshot;
    snapshot.screenRecording = c.screen;
    snapshot.screenRecordingBlocker = c.screenBlocker;
    snapshot.accessibilityBlocker = c.inputBlocker;
    snapshot.pendingPermission = c.pending;
    const auto screen = firstLaunchPermissionStep(snapshot, 0);
    const auto access = firstLaunchPermissionStep(snapshot, 1);
    EXPECT_EQ(screen.waitingLine, c.screenLine);
    EXPECT_EQ(access.waitingLine, c.inputLine);
    // The spinner belongs to a waiting line, so its value is compared only on a card that has one.
    if (screen.waitingLine) {
      EXPECT_EQ(screen.waitingSpinner, c.spinner);
    }
    if (access.waitingLine) {
      EXPECT_EQ(access.waitingSpinner, c.spinner);
    }
  }
}

}  // namespace
}  // namespace tandrel::app
