// The stream service alone: a capture restart pauses the owner's video and
// lets it through again, or gives the stream up, before the asking
// service's own steps; a result of an older stream operation changes nothing.

#include "runtime/companion_stream_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stream_service_rig.h"

namespace tandrel::testing {
namespace {

using runtime::CompanionStreamService;
using runtime::ScreenCaptureFailure;

using SessionPointer = StreamServiceRig::SessionPointer;

// The rig and what the steps of its restarts saw; one per case.
struct RestartRecorder {
  // Steps that note what the owner's stream looked like when they ran.
  CompanionStreamService::RestartSteps recordingSteps(const SessionPointer& owner, bool wanted = true) {
    // Each step adds one line to events, so a case can compare which steps ran, in which order and
    // with what state, in one go. The steps keep a pointer to this recorder, which must therefore
    // outlive the restart.
    CompanionStreamService::RestartSteps steps;
    steps.isStillWanted = [this, wanted] {
      // Noted even when the answer is yes, so a case can tell a restart that was never asked about
      // from one that was turned down.
      events.push_back("asked");
      return wanted;
    };
    steps.didRestart = [this, owner] {
      // With one key frame request before the restart this reads "restarted, streaming yes, key
      // frames 2", which shows that the video was resumed and a key frame asked for before this
      // step ran.
      events.push_back(std::string("restarted, streaming ") + (owner->stream.isStreaming() ? "yes" : "no") +
                       ", key frames " + std::to_string(rig.capture->keyFrameRequests()));
    };
    steps.didFail = [this, owner](const ScreenCaptureFailure& failure) {
      // The lease is read while the step runs, so "lease idle" means that the stream was given up
      // before the asking service heard of the failure.
      events.push_back("failed: " + failure.description + ", lease " +
                       (rig.stream.streamLease().isIdle() ? "idle" : "held") + ", streaming " +
                       (owner->stream.isStreaming() ? "yes" : "no"));
    };
    return steps;
  }

  StreamServiceRig rig;
  std::vector<std::string> events;
};

TEST(StreamServiceTest, ARestartPausesTheOwnersVideoUntilCaptureRunsAgainWithItsSettings) {
  RestartRecorder test;
  auto& rig = test.rig;
  auto& events = test.events;
  auto owner = rig.host->addSession();
  rig.startStream(owner, 1);
  ASSERT_TRUE(owner->stream.isStreaming());
  // Taken after the first start, so that only the request caused by the restart counts below.
  const int keyFrames = rig.capture->keyFrameRequests();
  // Leaves the next start unanswered, which makes the paused state between asking and answer
  // visible.
  rig.capture->holdStarts(true);

  rig.stream.restartCapture(owner, 2, owner, test.recordingSteps(owner));
  // One start came from startStream and one from the restart. The second must carry the new 2
  // along with the owner's own settings.
  ASSERT_EQ(rig.capture->starts().size(), 2u);
  EXPECT_EQ(rig.capture->starts().back(), StreamServiceRig::ownSettingsOn(2));
  EXPECT_FALSE(owner->stream.isStreaming());
  EXPECT_TRUE(events.empty());

  ASSERT_TRUE(rig.capture->completeHeldStart());
  EXPECT_EQ(events, (std::vector<std::string>{
                        "asked", "restarted, streaming yes, key frames " + std::to_string(keyFrames + 1)}));
  // The pause never cost the owner its lease; only the video was held back.
  EXPECT_TRUE(rig.stream.streamLease().isOwnedBy(owner->id));
}

// Whatever came after the restart, its start's late answer, success or
// failure, leaves the stream as the newer operation made it.
TEST(StreamServiceTest, AResultOfAnOlderStreamOperationChangesNothing) {
  // newer runs while the older restart still waits for its start. ownsAfter is true only for the
  // newer restart, since both kinds of stop give the lease up.
  struct Case {
    const char* name;
    std::function<void(RestartRecorder&, const SessionPointer& owner)> newer;
    bool ownsAfter;
  };
  const Case cases[] = {
      {"a newer restart",
       [](RestartRecorder& test, const SessionPointer& owner) {
         // The newer restart gets empty steps, so anything in events can only come from the older
         // one.
         test.rig.stream.restartCapture(owner, 1, owner, {});
       },
       true},
      {"the owner's stop",
       [](RestartRecorder& test, const SessionPointer& owner) {
         test.rig.stream.stopStream(protocol::CompanionRequestID::random(), owner);
       },
       false},
      {"the runtime's stop", [](RestartRecorder& test, const SessionPointer&) { test.rig.stream.stop(); }, false},
  };
  // Two outcomes for three newer operations make six runs, each with a fresh recorder so that no
  // state carries over.
  for (const bool fails : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", the older start failing" : ", the older start succeeding"));
      RestartRecorder test;
      auto owner = test.rig.host->addSession();
      test.rig.startStream(owner);
      test.rig.capture->holdStarts(true);
      // Stops are held as well, so a stop asked for by the newer operation is still unanswered
      // when the older start reports back.
      test.rig.capture->holdStops(true);
      test.rig.stream.restartCapture(owner, 2, owner, test.recordingSteps(owner));
      c.newer(test, owner);
      // Both baselines are taken after the newer operation, so what that one sent or requested
      // itself isn't blamed on the late answer.
      const int keyFrames = test.rig.capture->keyFrameRequests();
      const std::size_t sent = test.rig.sentTo(owner).size();

      ASSERT_TRUE(test.rig.capture->completeHeldStart(
          fails ? std::optional<ScreenCaptureFailure>(ScreenCaptureFailure{"gone"}) : std::nullopt));
      // Runs the queued tasks too; otherwise an effect that was only posted would go unnoticed.
      test.rig.host->run();
      EXPECT_TRUE(test.events.empty());
      // Holds for the newer restart as well: it keeps the video paused until its own start is
      // answered.
      EXPECT_FALSE(owner->stream.isStreaming());
      EXPECT_EQ(test.rig.capture->keyFrameRequests(), keyFrames);
      EXPECT_EQ(test.rig.sentTo(owner).size(), sent);
      EXPECT_EQ(test.rig.stream.streamLease().isOwnedBy(owner->id), c.ownsAfter);
    }
  }
}

TEST(StreamServiceTest, AFailedRestartGivesTheStreamUpOnlyWhileTheRequesterIsCurrent) {
  struct Case {
    const char* name;
    bool requesterCurrent;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"requester current", true, {"failed: no display, lease idle, streaming no"}},
      {"requester gone", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartRecorder test;
    auto owner = test.rig.host->addSession("tablet");
    // The requester is a session of its own here, so forgetting it leaves the owner registered and
    // shows whose presence decides.
    auto requester = test.rig.host->addSession("phone");
    test.rig.startStream(owner);
    test.rig.capture->holdStarts(true);
    test.rig.stream.restartCapture(owner, 1, requester, test.recordingSteps(owner));
    // The requester has to go after the restart was asked for and before its start is answered.
    if (!c.requesterCurrent) test.rig.host->forget(requester);

    ASSERT_TRUE(test.rig.capture->completeHeldStart(ScreenCaptureFailure{"no display"}));
    // "asked" is missing from both expectations: after a failed start the service doesn't ask
    // whether the restart is still wanted.
    EXPECT_EQ(test.events, c.expected);
    // With the requester gone the failure is dropped whole, and the lease stays held.
    EXPECT_EQ(test.rig.stream.streamLease().isIdle(), c.requesterCurrent);
  }
}

TEST(StreamServiceTest, ARestartNoLongerWantedLeavesTheVideoPaused) {
  struct Case {
    const char* name;
    bool wanted;
    bool ownerCurrent;
    std::vector<std::string> expected;
  };
  // The second row expects no "asked" although its step would say yes: an owner that is gone ends
  // the matter before the step is reached.
  const Case cases[] = {
      {"the asking service lost interest", false, true, {"asked"}},
      {"the owner closed meanwhile", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartRecorder test;
    auto owner = test.rig.host->addSession();
    test.rig.startStream(owner);
    const int keyFrames = test.rig.capture->keyFrameRequests();
    test.rig.capture->holdStarts(true);
    test.rig.stream.restartCapture(owner, 1, owner, test.recordingSteps(owner, c.wanted));
    if (!c.ownerCurrent) test.rig.host->forget(owner);

    ASSERT_TRUE(test.rig.capture->completeHeldStart());
    EXPECT_EQ(test.events, c.expected);
    // Capture did start, yet the video stays paused and no key frame is requested, because
    // resuming comes after both checks.
    EXPECT_FALSE(owner->stream.isStreaming());
    EXPECT_EQ(test.rig.capture->keyFrameRequests(), keyFrames);
  }
}

TEST(StreamServiceTest, TheRuntimesStopStopsCaptureUnlessAStartCameMeanwhile) {
  RestartRecorder test;
  auto& rig = test.rig;
  auto owner = rig.host->addSession();
  rig.startStream(owner);
  rig.stream.stop();
  // The lease is free at once, while stopping capture waits for the host to run its tasks.
  EXPECT_TRUE(rig.stream.streamLease().isIdle());
  EXPECT_EQ(rig.capture->stopCount(), 0) << "the stop is a task of its own";
  rig.host->run();
  EXPECT_EQ(rig.capture->stopCount(), 1);

  auto next = rig.host->addSession("phone");
  rig.stream.stop();
  // The start arrives before the queued stop has run. That stop must then do nothing, or it would
  // end the capture the new owner has just been given; the count therefore stays at 1.
  rig.stream.startStream(rig.streamRequest(1), next);
  rig.host->run();
  EXPECT_EQ(rig.capture->stopCount(), 1);
  EXPECT_TRUE(rig.stream.streamLease().isOwnedBy(next->id));
  EXPECT_TRUE(next->stream.isStreaming());
}

}  // namespace
}  // namespace tandrel::testing
