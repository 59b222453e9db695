// The display catalog service alone: the owner's display choice during a
// stream restarts it once on the new display and is acknowledged after, an
// older choice completing late changes nothing, and a failed restart gives
// the stream up with the capture's text.

#include "runtime/companion_display_catalog_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "stream_service_rig.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionDisplaySelection;
using protocol::CompanionRequestID;
using runtime::ScreenCaptureFailure;
using SessionPointer = StreamServiceRig::SessionPointer;

// Runs the catalog service against the rig's fake capture and its stream service, and records in
// atSend what held true as each message left.
struct DisplayCatalogServiceTest : ::testing::Test {
  // Runs the queue to the end, so on return the choice is either answered or waiting on a held
  // start.
  CompanionDisplaySelection select(const SessionPointer& session, std::uint32_t displayID) {
    CompanionDisplaySelection selection{CompanionRequestID::random(), displayID};
    catalog.selectDisplay(selection, session);
    rig.host->run();
    return selection;
  }
  // What was true of the owner's stream as each message went.
  void noteAtEachSend(const SessionPointer& owner) {
    // Copied into the hook together with owner, because the hook outlives this call. Key frames
    // are counted from here, so call it after startStream.
    const int keyFrames = rig.capture->keyFrameRequests();
    rig.host->onSend = [this, owner, keyFrames](const RecordingSessionHost::Sent&) {
      atSend.push_back(std::string("streaming ") + (owner->stream.isStreaming() ? "yes" : "no") + ", key frames " +
                       std::to_string(rig.capture->keyFrameRequests() - keyFrames) + ", lease " +
                       (rig.stream.streamLease().isIdle() ? "idle" : "held"));
    };
  }

  StreamServiceRig rig;
  // Built after rig, whose host, capture and stream it uses. The two null arguments are
  // collaborators these cases do without.
  runtime::CompanionDisplayCatalogService catalog{*rig.host, rig.capture, nullptr, nullptr, rig.stream};
  std::vector<std::string> atSend;
};

TEST_F(DisplayCatalogServiceTest, TheOwnersChoiceDuringAStreamRestartsItOnceOnTheNewDisplay) {
  auto owner = rig.host->addSession();
  rig.startStream(owner, 1);
  rig.capture->holdStarts(true);
  noteAtEachSend(owner);

  const auto selection = select(owner, 2);
  ASSERT_EQ(rig.capture->starts().size(), 2u);
  EXPECT_EQ(rig.capture->starts().back(), StreamServiceRig::ownSettingsOn(2));
  // The new display is stored as soon as the restart begins, before capture has confirmed it,
  // while the stream counts as not running until the held start completes.
  EXPECT_EQ(owner->stream.displayID, 2u);
  EXPECT_FALSE(owner->stream.isStreaming());
  EXPECT_TRUE(atSend.empty());

  ASSERT_TRUE(rig.capture->completeHeldStart());
  rig.host->run();
  EXPECT_EQ(rig.capture->starts().size(), 2u);
  // One message in all, sent after capture ran again and the key frame was requested, with the
  // lease kept throughout.
  EXPECT_EQ(atSend, std::vector<std::string>{"streaming yes, key frames 1, lease held"});
  EXPECT_EQ(rig.sentTo(owner).back(), StreamServiceRig::ack(selection.requestID));
}

TEST_F(DisplayCatalogServiceTest, AChoiceOfASessionWithoutTheStreamRestartsNothing) {
  auto owner = rig.host->addSession("tablet");
  auto other = rig.host->addSession("phone");
  rig.startStream(owner, 1);
  const auto selection = select(other, 2);
  // The whole list is compared, so the acknowledgement is the only thing this session has ever
  // received. Its choice is kept for itself and the owner's capture still has its single start.
  EXPECT_EQ(rig.sentTo(other), std::vector{StreamServiceRig::ack(selection.requestID)});
  EXPECT_EQ(rig.capture->starts().size(), 1u);
  EXPECT_EQ(other->stream.displayID, 2u);
  EXPECT_TRUE(owner->stream.isStreaming());
}

TEST_F(DisplayCatalogServiceTest, AnOlderChoiceCompletingLateChangesNothing) {
  auto owner = rig.host->addSession();
  rig.startStream(owner, 1);
  rig.capture->holdStarts(true);
  // The older choice goes to display 2 and the newer one back to 1, so the display stored at the
  // end shows which of the two won.
  const auto older = select(owner, 2);
  const auto newer = select(owner, 1);
  ASSERT_EQ(rig.capture->heldStartCount(), 2u);
  noteAtEachSend(owner);

  // The older restart is made to fail on purpose. If its result still counted, the lease would be
  // released and an error sent, and both are checked next.
  ASSERT_TRUE(rig.capture->completeHeldStart(ScreenCaptureFailure{"late"}));
  rig.host->run();
  EXPECT_TRUE(atSend.empty());
  EXPECT_TRUE(rig.stream.streamLease().isOwnedBy(owner->id));

  ASSERT_TRUE(rig.capture->completeHeldStart());
  rig.host->run();
  EXPECT_EQ(atSend, std::vector<std::string>{"streaming yes, key frames 1, lease held"});
  EXPECT_EQ(rig.sentTo(owner).back(), StreamServiceRig::ack(newer.requestID));
  // The newest message alone would not show a stray acknowledgement sent earlier, so every message
  // to the owner is checked.
  for (const auto& message : rig.sentTo(owner)) EXPECT_NE(message, StreamServiceRig::ack(older.requestID));
  EXPECT_EQ(owner->stream.displayID, 1u);
}

TEST_F(DisplayCatalogServiceTest, AFailedRestartGivesTheStreamUpWithTheCaptureText) {
  auto owner = rig.host->addSession();
  rig.startStream(owner, 1);
  rig.capture->setStartResult(ScreenCaptureFailure{"The display went away."});
  noteAtEachSend(owner);

  const auto selection = select(owner, 2);
  // The lease is already idle when the error goes out, so an owner that starts again on receiving
  // it does not run into its own old lease.
  EXPECT_EQ(atSend, std::vector<std::string>{"streaming no, key frames 0, lease idle"});
  EXPECT_EQ(rig.sentTo(owner).back(), StreamServiceRig::ack(selection.requestID, "The display went away."));
  EXPECT_EQ(owner->stream.displayID, 2u) << "the choice stays for the next start";
}

}  // namespace
}  // namespace tandrel::testing
