#include "app/companion_permission_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/expected_blocking.h"
#include "base/manual_executor.h"
#include "fakes/app/fake_permission_backend.h"

namespace tandrel::app {
namespace {

using State = CompanionPermissionState;
using testing::FakePermissionBackend;

// Runs the executor until `done` or five seconds pass.
bool runUntil(base::ManualExecutor& executor, const bool& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    executor.runUntilIdle();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done;
}

class PermissionMonitorTest : public ::testing::Test {
 protected:
  base::ManualExecutor main_;
  std::shared_ptr<FakePermissionBackend> backend_ = std::make_shared<FakePermissionBackend>();
  std::shared_ptr<CompanionPermissionMonitor> monitor_ = CompanionPermissionMonitor::create(main_, backend_, main_);
};

TEST(CompanionPermissionSnapshotTest, AllGrantedNeedsBothAndRawValuesAreTheCaseNames) {
  struct Case {
    State screenRecording;
    State accessibility;
    bool allGranted;
  };
  for (const Case& c : {Case{State::granted, State::granted, true}, Case{State::granted, State::required, false},
                        Case{State::required, State::granted, false}, Case{State::required, State::required, false}}) {
    SCOPED_TRACE(std::string(rawValue(c.screenRecording)) + "/" + std::string(rawValue(c.accessibility)));
    EXPECT_EQ((CompanionPermissionSnapshot{c.screenRecording, c.accessibility, {}, {}}.allGranted()), c.allGranted);
  }
  EXPECT_EQ(rawValue(State::granted), "granted");
  EXPECT_EQ(rawValue(State::required), "required");
  EXPECT_EQ(rawValue(CompanionPrivacyPane::screenRecording), "screenRecording");
  EXPECT_EQ(rawValue(CompanionPrivacyPane::accessibility), "accessibility");
}

// A refresh that reads what was already known tells no one: the windows
// rebuild on each notification, and the passes refresh every second.
TEST_F(PermissionMonitorTest, StartsRequiredAndPublishesEachChangeForTheListenerToo) {
  EXPECT_EQ(monitor_->snapshot().value(), (CompanionPermissionSnapshot{State::required, State::required, {}, {}}));
  EXPECT_FALSE(monitor_->screenRecordingAwaitsRelaunch().value());

  std::vector<CompanionPermissionSnapshot> seen;
  auto subscription = monitor_->snapshot().subscribe([&](const auto& snapshot) { seen.push_back(snapshot); });
  int relaunchNotes = 0;
  auto relaunch = monitor_->screenRecordingAwaitsRelaunch().subscribe([&](bool) { ++relaunchNotes; });
  monitor_->refresh();
  backend_->trusted = true;
  monitor_->refresh();
  monitor_->refresh();
  backend_->screenCaptureGranted = true;
  monitor_->refresh();
  monitor_->refresh();
  ASSERT_EQ(seen.size(), 3U) << "the first reading on subscribing, then one per change";
  EXPECT_EQ(seen[1], (CompanionPermissionSnapshot{State::required, State::granted, {}, {}}));
  EXPECT_EQ(seen[2], (CompanionPermissionSnapshot{State::granted, State::granted, {}, {}}));
  EXPECT_EQ(relaunchNotes, 1) << "no relaunch was awaited, so none ends";
  EXPECT_TRUE(monitor_->listenerSnapshot().screenRecordingGranted);
  EXPECT_TRUE(monitor_->listenerSnapshot().accessibilityGranted);
  EXPECT_EQ(backend_->probeCount, 0) << "a plain refresh never probes";
}

// A required permission carries what the backend says blocks it in this
// session; a granted one carries nothing, whatever the backend says.
TEST_F(PermissionMonitorTest, EachRequiredPermissionCarriesWhatBlocksIt) {
  using Blocker = CompanionPermissionBlocker;
  struct Case {
    const char* name;
    bool screenGranted;
    bool inputGranted;
    std::optional<Blocker> screenBlocker;
    std::optional<Blocker> inputBlocker;
    CompanionPermissionSnapshot expected;
  };
  const Case cases[] = {
      {"a Wayland session", false, false, Blocker::waylandSession, Blocker::waylandSession,
       {State::required, State::required, Blocker::waylandSession, Blocker::waylandSession}},
      {"a display without XTEST", true, false, {}, Blocker::noXTest,
       {State::granted, State::required, {}, Blocker::noXTest}},
      {"granted despite a stale blocker", true, true, Blocker::noXDisplay, Blocker::noXDisplay,
       {State::granted, State::granted, {}, {}}},
      {"required where a grant may come", false, false, {}, {}, {State::required, State::required, {}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_->screenCaptureGranted = c.screenGranted;
    backend_->trusted = c.inputGranted;
    backend_->screenBlocker = c.screenBlocker;
    backend_->inputBlocker = c.inputBlocker;
    monitor_->refresh();
    EXPECT_EQ(monitor_->snapshot().value(), c.expected);
  }
}

// A check read moments ago serves a pass that allows it; an older one, and a
// plain refresh at any age, ask the backend again.
TEST_F(PermissionMonitorTest, RefreshIfOlderThanReusesOnlyAYoungerRead) {
  using namespace std::chrono_literals;
  monitor_->refresh();
  backend_->trusted = true;
  monitor_->refreshIfOlderThan(250ms);
  EXPECT_EQ(monitor_->snapshot()->accessibility, State::required) << "read 0 ms ago: kept";
  main_.advance(249ms);
  monitor_->refreshProbingRelaunch({}, 250ms);
  EXPECT_EQ(monitor_->snapshot()->accessibility, State::required) << "read 249 ms ago: kept";
  main_.advance(1ms);
  monitor_->refreshIfOlderThan(250ms);
  EXPECT_EQ(monitor_->snapshot()->accessibility, State::granted) << "read 250 ms ago: asked again";
  backend_->screenCaptureGranted = true;
  monitor_->refresh();
  EXPECT_EQ(monitor_->snapshot()->screenRecording, State::granted) << "a plain refresh of the same instant";
  backend_->trusted = false;
  monitor_->refreshProbingRelaunch();
  EXPECT_EQ(monitor_->snapshot()->accessibility, State::required) << "the probing refresh, by default fresh";
}

// A grant that reaches only new processes: this process keeps its answer from
// its start, the probe reports the new one.
TEST_F(PermissionMonitorTest, AwaitsRelaunchFollowsTheProbeOfANewProcess) {
  // Granted while the app runs: the snapshot stays required, the probe says
  // granted.
  backend_->grantedToNewProcess = true;
  monitor_->refreshRelaunchState();
  EXPECT_EQ(monitor_->snapshot()->screenRecording, State::required);
  EXPECT_TRUE(monitor_->screenRecordingAwaitsRelaunch().value());

  // A plain refresh while still required leaves the flag alone.
  monitor_->refresh();
  EXPECT_TRUE(monitor_->screenRecordingAwaitsRelaunch().value());

  // Revoked again: the probe says no and the flag falls.
  backend_->grantedToNewProcess = false;
  monitor_->refreshRelaunchState();
  EXPECT_FALSE(monitor_->screenRecordingAwaitsRelaunch().value());

  // After the relaunch the process sees the grant: refresh alone clears it.
  backend_->grantedToNewProcess = true;
  monitor_->refreshRelaunchState();
  ASSERT_TRUE(monitor_->screenRecordingAwaitsRelaunch().value());
  backend_->screenCaptureGranted = true;
  const int probes = backend_->probeCount;
  monitor_->refresh();
  EXPECT_FALSE(monitor_->screenRecordingAwaitsRelaunch().value());
  monitor_->refreshRelaunchState();
  EXPECT_EQ(backend_->probeCount, probes) << "no probe while this process is granted";
}

TEST_F(PermissionMonitorTest, SynchronousProbeRunsAsExpectedBlocking) {
  class RecordingBackend final : public CompanionPermissionBackend {
   public:
    bool screenCaptureAccessGranted() override { return false; }
    bool accessibilityTrusted() override { return false; }
    bool screenRecordingGrantedToNewProcess() override {
      depthDuringProbe = base::ExpectedBlocking::shared().snapshot().depth;
      return true;
    }
    std::int64_t depthDuringProbe = -1;
  };
  ASSERT_TRUE(base::isMainThread());
  auto backend = std::make_shared<RecordingBackend>();
  auto monitor = CompanionPermissionMonitor::create(main_, backend, main_);
  const auto before = base::ExpectedBlocking::shared().snapshot();
  monitor->refreshRelaunchState();
  EXPECT_EQ(backend->depthDuringProbe, before.depth + 1);
  EXPECT_EQ(base::ExpectedBlocking::shared().snapshot().depth, before.depth);
}

TEST_F(PermissionMonitorTest, AsynchronousProbeSetsTheFlagOnTheMainExecutor) {
  backend_->grantedToNewProcess = true;
  bool done = false;
  monitor_->refreshProbingRelaunch([&] { done = true; });
  EXPECT_FALSE(done) << "the probe runs off the main executor";
  ASSERT_TRUE(runUntil(main_, done));
  EXPECT_TRUE(monitor_->screenRecordingAwaitsRelaunch().value());
  EXPECT_EQ(backend_->probeCount, 1);

  // Granted in this process: no probe, finished at once, flag cleared.
  backend_->screenCaptureGranted = true;
  bool grantedDone = false;
  monitor_->refreshProbingRelaunch([&] { grantedDone = true; });
  EXPECT_TRUE(grantedDone);
  EXPECT_FALSE(monitor_->screenRecordingAwaitsRelaunch().value());
  EXPECT_EQ(backend_->probeCount, 1);
}

// Calls during a probe join it; a grant seen meanwhile wins over the probe.
TEST_F(PermissionMonitorTest, CallsDuringAProbeJoinItAndAGrantSeenMeanwhileWins) {
  class GatedBackend final : public CompanionPermissionBackend {
   public:
    bool screenCaptureAccessGranted() override { return granted; }
    bool accessibilityTrusted() override { return true; }
    bool screenRecordingGrantedToNewProcess() override {
      ++probes;
      release.get_future().wait();
      return true;
    }
    std::atomic<bool> granted{false};
    std::atomic<int> probes{0};
    std::promise<void> release;
  };
  auto backend = std::make_shared<GatedBackend>();
  auto monitor = CompanionPermissionMonitor::create(main_, backend, main_);
  int done = 0;
  bool last = false;
  monitor->refreshProbingRelaunch([&] { ++done; });
  monitor->refreshProbingRelaunch([&] {
    ++done;
    last = true;
  });
  backend->granted = true;
  monitor->refresh();  // this process sees the grant before the probe answers
  backend->release.set_value();
  ASSERT_TRUE(runUntil(main_, last));
  EXPECT_EQ(done, 2);
  EXPECT_EQ(backend->probes, 1);
  EXPECT_FALSE(monitor->screenRecordingAwaitsRelaunch().value()) << "granted here: nothing awaits a relaunch";
}

// The destructor waits for the probe, whose answer then finds no monitor:
// it runs, touches nothing and tells no caller.
TEST_F(PermissionMonitorTest, AMonitorGoneBeforeItsProbeEndsIsLeftAlone) {
  backend_->grantedToNewProcess = true;
  bool done = false;
  monitor_->refreshProbingRelaunch([&] { done = true; });
  monitor_.reset();
  EXPECT_EQ(backend_->probeCount, 1) << "the probe had ended when the monitor went";
  EXPECT_EQ(main_.runUntilIdle(), 1u) << "its answer was posted";
  EXPECT_FALSE(done);
}

}  // namespace
}  // namespace tandrel::app
