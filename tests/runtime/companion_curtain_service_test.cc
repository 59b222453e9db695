// The curtain service alone: a curtain change during a stream restarts it
// once and is acknowledged after, an overtaken command is not acknowledged,
// and a failed restart takes the requester's curtain down and says why.

#include "runtime/companion_curtain_service.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/runtime/fake_curtain_backend.h"
#include "stream_service_rig.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionCurtainCommand;
using protocol::CompanionRequestID;
using runtime::ScreenCaptureFailure;
using SessionPointer = StreamServiceRig::SessionPointer;

// The rig with the curtain service; one per case.
struct CurtainRig : StreamServiceRig {
  // Runs the host's queue before it returns, so a case sees everything the command caused except
  // what the capture is told to hold. The command is handed back because its random requestID is
  // the only way to recognise its acknowledgement later.
  CompanionCurtainCommand setCurtain(const SessionPointer& session, bool enabled) {
    CompanionCurtainCommand command{CompanionRequestID::random(), enabled};
    curtain.setCurtain(command, session);
    host->run();
    return command;
  }

  // Members are built in the order they are declared and the service below takes backend and
  // clock, so both must stand above it. The host, capture and stream it also takes come from the
  // base, which is built earlier still.
  std::shared_ptr<FakeCurtainBackend> backend = std::make_shared<FakeCurtainBackend>();
  base::ManualScheduler clock;
  runtime::CompanionCurtainService curtain{*host, backend, capture, clock, stream};
};

TEST(CurtainServiceTest, AChangeDuringAStreamRestartsItOnceAndIsAcknowledgedAfter) {
  struct Case {
    const char* name;
    bool fromOwner;
    bool enabled;
  };
  // The last case lowers a curtain that was never raised in this rig, and it still expects the
  // restart and the acknowledgement after it.
  const Case cases[] = {
      {"another session raises it", false, true},
      {"the owner raises it", true, true},
      {"another session lowers it", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurtainRig rig;
    auto owner = rig.host->addSession("tablet");
    auto other = rig.host->addSession("phone");
    auto requester = c.fromOwner ? owner : other;
    rig.startStream(owner, 2);
    // The counts are taken after startStream, so whatever the start itself sent or requested drops
    // out of the comparisons below.
    const std::size_t toOwner = rig.sentTo(owner).size();
    const std::size_t toOther = rig.sentTo(other).size();
    const int keyFrames = rig.capture->keyFrameRequests();
    // Held only once the stream runs: the first start has to complete, while the restart has to
    // stay pending so the state in between can be looked at.
    rig.capture->holdStarts(true);
    std::vector<std::string> atAcknowledgement;
    // The hook reads the state at the moment a message goes out. Checking after run() would show
    // the same end state even if the acknowledgement had gone before the restart was done.
    rig.host->onSend = [&](const RecordingSessionHost::Sent&) {
      atAcknowledgement.push_back(std::string("streaming ") + (owner->stream.isStreaming() ? "yes" : "no") +
                                  ", key frames " + std::to_string(rig.capture->keyFrameRequests() - keyFrames));
    };

    const auto command = rig.setCurtain(requester, c.enabled);
    EXPECT_EQ(rig.backend->isBlank(), c.enabled);
    // One start comes from startStream and one from the restart. A third would mean the change
    // restarted capture twice.
    ASSERT_EQ(rig.capture->starts().size(), 2u);
    EXPECT_EQ(rig.capture->starts().back(), StreamServiceRig::ownSettingsOn(2));
    EXPECT_FALSE(owner->stream.isStreaming());
    EXPECT_TRUE(atAcknowledgement.empty()) << "acknowledged before capture ran again";

    ASSERT_TRUE(rig.capture->completeHeldStart());
    rig.host->run();
    EXPECT_EQ(rig.capture->starts().size(), 2u);
    // A single entry covers both sessions: exactly one message went out, and by then the stream
    // ran again and its one new key frame had been requested.
    EXPECT_EQ(atAcknowledgement, std::vector<std::string>{"streaming yes, key frames 1"});
    const auto toRequester = rig.sentTo(requester);
    ASSERT_FALSE(toRequester.empty());
    EXPECT_EQ(toRequester.back(), StreamServiceRig::ack(command.requestID));
    // The two sessions together got one message more than before. As the requester's last message
    // is the acknowledgement, the session that did not ask got nothing.
    EXPECT_EQ(rig.sentTo(owner).size() + rig.sentTo(other).size(), toOwner + toOther + 1);
  }
}

TEST(CurtainServiceTest, ACommandOvertakenDuringItsRestartIsNotAcknowledged) {
  struct Case {
    const char* name;
    // Called while the first command's restart is held, so each case changes something between the
    // start of that restart and its completion.
    std::function<void(CurtainRig&, const SessionPointer& owner, const SessionPointer& requester)> overtake;
  };
  const Case cases[] = {
      {"a newer command of the requester",
       [](CurtainRig& rig, const SessionPointer&, const SessionPointer& requester) {
         // Lowering the curtain asks for a restart of its own, which is held as well. Completing
         // one held start therefore leaves the owner not streaming.
         rig.setCurtain(requester, false);
       }},
      {"the requester no longer authenticated",
       [](CurtainRig&, const SessionPointer&, const SessionPointer& requester) { requester->isAuthenticated = false; }},
      {"the owner's stop",
       [](CurtainRig& rig, const SessionPointer& owner, const SessionPointer&) {
         // With stops held the owner's stop is still under way when the held start completes, so
         // the completion meets a stream that is being stopped and must not bring it back.
         rig.capture->holdStops(true);
         rig.stream.stopStream(CompanionRequestID::random(), owner);
         rig.host->run();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CurtainRig rig;
    auto owner = rig.host->addSession("tablet");
    auto requester = rig.host->addSession("phone");
    rig.startStream(owner);
    rig.capture->holdStarts(true);
    const auto first = rig.setCurtain(requester, true);
    c.overtake(rig, owner, requester);
    // Counted after the overtaking step, which may send messages of its own. From here on the late
    // completion must add neither a message nor a key frame request.
    const std::size_t sent = rig.host->sent.size();
    const int keyFrames = rig.capture->keyFrameRequests();

    ASSERT_TRUE(rig.capture->completeHeldStart());
    rig.host->run();
    EXPECT_EQ(rig.host->sent.size(), sent);
    EXPECT_FALSE(owner->stream.isStreaming());
    EXPECT_EQ(rig.capture->keyFrameRequests(), keyFrames);
    // The count above starts after the overtaking step, so it would miss an acknowledgement of the
    // first command sent during that step. Searching all the requester's messages closes that gap.
    for (const auto& message : rig.sentTo(requester)) EXPECT_NE(message, StreamServiceRig::ack(first.requestID));
  }
}

TEST(CurtainServiceTest, AFailedRestartTakesTheRequestersCurtainDownAndSaysWhy) {
  CurtainRig rig;
  auto owner = rig.host->addSession("tablet");
  auto requester = rig.host->addSession("phone");
  rig.startStream(owner);
  // Set after startStream, so the first start succeeds and only the restart fails. Starts are not
  // held here, so the failure arrives within setCurtain.
  rig.capture->setStartResult(ScreenCaptureFailure{"The display went away."});
  std::vector<std::string> atAcknowledgement;
  rig.host->onSend = [&](const RecordingSessionHost::Sent&) {
    atAcknowledgement.push_back(std::string("lease ") + (rig.stream.streamLease().isIdle() ? "idle" : "held") +
                                ", curtain " + (rig.backend->isBlank() ? "up" : "down"));
  };

  const auto command = rig.setCurtain(requester, true);
  // The lease is released and the curtain lowered before the error goes out, so a requester that
  // reacts to it at once finds both already settled. The single entry also shows that the owner is
  // sent nothing.
  EXPECT_EQ(atAcknowledgement, std::vector<std::string>{"lease idle, curtain down"});
  EXPECT_EQ(rig.sentTo(requester), std::vector{StreamServiceRig::ack(command.requestID, "The display went away.")});
  EXPECT_FALSE(requester->curtainEnabled);
  EXPECT_FALSE(owner->stream.isStreaming());
  // The last assignment must be the empty one: once the curtain is down, no window stays excluded
  // from capture. The check for a non-empty list comes first because back() on an empty one is
  // undefined.
  ASSERT_FALSE(rig.capture->excludedWindowIDAssignments().empty());
  EXPECT_TRUE(rig.capture->excludedWindowIDAssignments().back().empty());
}

}  // namespace
}  // namespace tandrel::testing
