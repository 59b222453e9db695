/*
 * Tests the decisions of the permission flow as plain functions: inputs go in, a set of effects
 * comes out, and nothing is carried out. The helpers build the inputs and the recurring effect
 * sets, so a table row states just what is special about it. Separate tests cover the two
 * judgements beside the flow: whether a restart was recent and whether the permissions suffice.
 */
#include "app/companion_permission_flow.h"

#include <gtest/gtest.h>

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using State = CompanionPermissionState;
using Pane = CompanionPrivacyPane;

// The two empty members are the blockers: nothing in the session stands in the way of a grant.
CompanionPermissionSnapshot snapshot(State screenRecording, State accessibility) {
  return {screenRecording, accessibility, {}, {}};
}

// The defaults describe a quiet process: no step pending, no device streaming, no recent restart.
// The values are passed by position and several are bool, so swapping two of them would still
// compile.
PermissionFlowInputs inputs(CompanionPermissionSnapshot permissions, bool awaitsRelaunch = false,
                            std::optional<Pane> pending = std::nullopt, bool leaseIdle = true, bool recent = false,
                            bool asked = false) {
  return {permissions, awaitsRelaunch, pending, leaseIdle, recent, asked};
}

// Opening the pane, marking the step as pending and storing the start time belong together.
PermissionFlowEffects paneStep() {
  PermissionFlowEffects e;
  e.openAccessibilityPane = true;
  e.pendingStep = PermissionFlowEffects::PendingStep::accessibility;
  e.storePermissionFlowStartedAt = true;
  return e;
}

// The counterpart of paneStep(): the pending mark and the stored start time go, and the settings
// window is closed.
PermissionFlowEffects stepCleared() {
  PermissionFlowEffects e;
  e.pendingStep = PermissionFlowEffects::PendingStep::cleared;
  e.removePermissionFlowStartedAt = true;
  e.terminateSystemSettings = true;
  return e;
}

// Takes existing effects so that a restart can be added to stepCleared(): one pass may do both.
PermissionFlowEffects selfRestart(PermissionFlowEffects e = {}) {
  e.selfRestart = true;
  return e;
}

TEST(AdvancePermissionFlow, OneWizardStepForEachSituation) {
  const auto granted = snapshot(State::granted, State::granted);
  // Screen Recording still reads as required in this process. Together with awaitsRelaunch true it
  // means that a new process would have the grant.
  const auto newProcessOnly = snapshot(State::required, State::granted);
  struct Case {
    const char* name;
    PermissionFlowInputs inputs;
    PermissionFlowEffects effects;
    bool restartPending;
  };
  // Clearing a step and restarting are decided separately. With Accessibility pending and a
  // relaunch awaited, an idle lease gives both; a streaming device or a recent restart drops the
  // restart but still clears the step. In the last row the process has already asked, so no effect
  // follows, yet the restart still counts as pending.
  const Case cases[] = {
      {"both required, nothing pending", inputs(snapshot(State::required, State::required)), {}, false},
      {"Screen Recording granted, Accessibility missing, Screen Recording pending",
       inputs(snapshot(State::granted, State::required), false, Pane::screenRecording), paneStep(), false},
      {"Screen Recording for a new process, Accessibility missing, Screen Recording pending",
       inputs(snapshot(State::required, State::required), true, Pane::screenRecording), paneStep(), false},
      {"Accessibility missing while Accessibility is pending", inputs(snapshot(State::granted, State::required), false, Pane::accessibility), {}, false},
      {"both granted after a step", inputs(granted, false, Pane::accessibility), stepCleared(), false},
      {"both granted, nothing pending", inputs(granted), {}, false},
      {"usable only by a new process, nothing pending, idle, no recent restart", inputs(newProcessOnly, true), selfRestart(), true},
      {"usable only by a new process after a step", inputs(newProcessOnly, true, Pane::accessibility), selfRestart(stepCleared()), true},
      {"a device streams, nothing pending", inputs(newProcessOnly, true, std::nullopt, false), {}, false},
      {"a device streams, a step pending", inputs(newProcessOnly, true, Pane::accessibility, false), stepCleared(), false},
      {"restarted 299 s ago, nothing pending", inputs(newProcessOnly, true, std::nullopt, true, true), {}, false},
      {"restarted 299 s ago, a step pending", inputs(newProcessOnly, true, Pane::accessibility, true, true), stepCleared(), false},
      // The relaunch of this process was refused: it stays pending.
      {"this process asked and the relaunch failed", inputs(newProcessOnly, true, std::nullopt, true, true, true), {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(advancePermissionFlow(c.inputs), c.effects);
    EXPECT_EQ(restartPending(c.inputs), c.restartPending);
  }
}

// The rows bracket the limit: 299 s counts as recent, 301 s does not. A stored value of another
// type counts as no date, even a string that reads like one, and a date ahead of now counts as
// recent.
TEST(RestartedRecently, OnlyADateWithinThreeHundredSecondsOrInTheFuture) {
  // One fixed now serves both the stored dates and the call, so the ages stay exact however long
  // the test takes.
  const base::Date now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::optional<base::DefaultsValue> stored;
    bool recent;
  };
  const Case cases[] = {
      {"missing", std::nullopt, false},
      {"a string", base::DefaultsValue{std::string("2026-03-01T12:00:05Z")}, false},
      {"a number", base::DefaultsValue{1.0}, false},
      {"299 s ago", base::DefaultsValue{now - 299s}, true},
      {"301 s ago", base::DefaultsValue{now - 301s}, false},
      {"in the future", base::DefaultsValue{now + 3600s}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restartedRecently(c.stored, now), c.recent);
  }
}

// An awaited relaunch makes up for Screen Recording alone: with Accessibility missing the result
// stays false.
TEST(PermissionsReady, ScreenRecordingForANewProcessCounts) {
  EXPECT_TRUE(permissionsReady(snapshot(State::granted, State::granted), false));
  EXPECT_TRUE(permissionsReady(snapshot(State::required, State::granted), true));
  EXPECT_FALSE(permissionsReady(snapshot(State::required, State::granted), false));
  EXPECT_FALSE(permissionsReady(snapshot(State::granted, State::required), true));
}

}  // namespace
}  // namespace tandrel::app
