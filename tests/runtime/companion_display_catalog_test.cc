// The display catalog on virtual time: answers, the focused window as
// fractions, selections with their generation, and the debounced push with
// its choice rules.

#include "runtime/companion_display_catalog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/base/clock_recording_executor.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using capture::RootRectangle;
using protocol::CompanionDisplayCatalog;
using protocol::CompanionFocusedWindow;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;

// Every display is 1000 by 500 with its top at 0, so fractions are easy to work out by hand. Only
// originX differs, which places displays side by side.
capture::CaptureDisplayDescriptor display(std::uint32_t id, bool isMain, double originX = 0) {
  return {id, "Display " + std::to_string(id), 1000, 500, isMain, originX, 0};
}

TEST(FocusedWindowFractions, ThePartOnTheDisplayOnly) {
  const RootRectangle right{1000, 0, 1000, 500};
  struct Case {
    const char* name;
    RootRectangle window;
    std::optional<CompanionFocusedWindow> expected;
  };
  // The display spans 1000 to 2000 across and 0 to 500 down. A window at 800 and 400 wide is cut
  // to 1000 to 1200, giving x 0 and width 200/1000 = 0.2. One from 400 to 700 down is cut at 500,
  // giving height 100/500 = 0.2. A window that ends exactly at 1000 shares only an edge, so
  // nothing is left of it.
  const Case cases[] = {
      {"inside", {1100, 50, 500, 250}, CompanionFocusedWindow{0.1, 0.1, 0.5, 0.5}},
      {"spanning into the left display", {800, 100, 400, 200}, CompanionFocusedWindow{0, 0.2, 0.2, 0.4}},
      {"past the bottom", {1500, 400, 100, 300}, CompanionFocusedWindow{0.5, 0.8, 0.1, 0.2}},
      {"entirely on another display", {0, 0, 900, 500}, std::nullopt},
      {"touching the edge only", {0, 0, 1000, 500}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(focusedWindowFractions(c.window, right), c.expected);
  }
  // The width of 0 would be the divisor of the fractions, so such a display has to give no result
  // before any division.
  EXPECT_EQ(focusedWindowFractions({0, 0, 10, 10}, {0, 0, 0, 500}), std::nullopt) << "an empty display";
}

TEST(CatalogChoice, Rules) {
  // Displays 2 and 3 are both marked main, so the rule must take the first of them. Display 1
  // comes first but is not main, which keeps the main rule apart from the first-listed rule.
  const std::vector<capture::CaptureDisplayDescriptor> displays{display(1, false), display(2, true), display(3, true)};
  struct Case {
    const char* name;
    std::vector<capture::CaptureDisplayDescriptor> displays;
    CatalogChoiceInputs inputs;
    std::optional<std::uint32_t> expected;
  };
  // The inputs are, in order, whether the session is on the owner's device, the captured display
  // and the session's own choice. {true, 3, 1} gives 3. With {false, 3, 1} the captured display
  // does not count and 1 stays. With {true, 9, 1} display 9 is not listed, so the own choice 1 is
  // used. A choice is taken only if it is in the list.
  const Case cases[] = {
      {"owner's device gets the captured display", displays, {true, 3, 1}, 3u},
      {"another device keeps its own", displays, {false, 3, 1}, 1u},
      {"captured display gone: own choice", displays, {true, 9, 1}, 1u},
      {"own choice gone: first main", displays, {false, std::nullopt, 9}, 2u},
      {"no main: first listed", {display(4, false), display(5, false)}, {}, 4u},
      {"nothing listed", {}, {true, 3, 3}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chooseCatalogDisplay(c.displays, c.inputs), c.expected);
  }
}

class DisplayCatalogTest : public ::testing::Test {
 protected:
  using Device = RuntimeHarness::Device;

  // The same two displays go to both fakes: capture answers what can be streamed, and the display
  // source adds where each lies on the root window. They must agree, or a focused window would be
  // measured against the wrong rectangle.
  DisplayCatalogTest() {
    harness_.capture->setDisplays({display(1, true), display(2, false, 1000)});
    harness_.displaySource->setMonitors({{display(1, true), {0, 0, 1000, 500}},
                                         {display(2, false, 1000), {1000, 0, 1000, 500}}});
  }

  // Takes the ready message as an argument because it announces what the client can handle. The
  // default announces the capability extensions.
  Device session(const testing::PairedDeviceKeys& keys,
                 const CompanionSecureMessage& ready = CompanionSecureMessage::sessionReadyWithCapabilityExtensions()) {
    auto device = harness_.connect();
    harness_.startSession(device, keys, ready);
    return device;
  }
  std::vector<CompanionSecureMessage> send(Device& device, const CompanionSecureMessage& message) {
    harness_.sendSecure(device, message);
    return harness_.newSecure(device);
  }
  std::vector<CompanionSecureMessage> select(Device& device, std::uint32_t id, const CompanionRequestID& requestID) {
    return send(device, CompanionSecureMessage::make<Kind::selectDisplay>({requestID, id}));
  }
  // Gives nullopt unless exactly one message came back and it is a catalog, so an extra push or an
  // error reply fails the caller's ASSERT_TRUE instead of being overlooked.
  std::optional<CompanionDisplayCatalog> catalog(Device& device, bool focusedWindowOnly = false) {
    auto replies = send(device, CompanionSecureMessage::make<Kind::displayCatalogRequest>(
                                    {CompanionRequestID::random(), focusedWindowOnly}));
    if (replies.size() != 1 || replies[0].payloadOf<Kind::displayCatalog>() == nullptr) return std::nullopt;
    return *replies[0].payloadOf<Kind::displayCatalog>();
  }
  // Drops everything that is not a catalog, so tests of the push can ignore other messages that
  // arrive in the same stretch.
  static std::vector<CompanionDisplayCatalog> catalogs(const std::vector<CompanionSecureMessage>& messages) {
    std::vector<CompanionDisplayCatalog> result;
    for (const auto& message : messages) {
      if (const auto* payload = message.payloadOf<Kind::displayCatalog>()) result.push_back(*payload);
    }
    return result;
  }
  static CompanionSecureMessage ack(const CompanionRequestID& id, std::optional<std::string> error = std::nullopt) {
    return CompanionSecureMessage::make<Kind::acknowledgement>({id, std::move(error)});
  }
  // Does not check the reply, so a test that depends on the stream must show it by what follows,
  // such as the number of starts.
  void startStream(Device& device, std::optional<std::uint32_t> displayID) {
    protocol::CompanionStreamRequest request;
    request.requestID = CompanionRequestID::random();
    request.displayID = displayID;
    request.framesPerSecond = 20;
    request.bitrate = 2'000'000;
    send(device, CompanionSecureMessage::make<Kind::startStream>(request));
  }

  RuntimeHarness harness_;
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
  testing::PairedDeviceKeys otherKeys_ = harness_.addPairedDevice();
};

TEST_F(DisplayCatalogTest, TheCatalogListsThePipelinesDisplaysAndTheSessionsChoice) {
  auto device = session(keys_);
  auto answer = catalog(device);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->displays.size(), 2u);
  EXPECT_EQ(answer->displays[1], (protocol::CompanionDisplayDescriptor{2, "Display 2", 1000, 500, false, 1000, 0}));
  // A requested catalog reports only a choice the session has really made. The push differs: it
  // fills in a display when there is none.
  EXPECT_EQ(answer->selectedDisplayID, std::nullopt);
  EXPECT_EQ(answer->focusedWindow, std::nullopt);

  const auto id = CompanionRequestID::random();
  // The choice is acknowledged and stored without touching capture, and the later answer still
  // reports display 2 although the listing then fails.
  EXPECT_EQ(select(device, 2, id), std::vector{ack(id)}) << "not the owner: no restart";
  EXPECT_TRUE(harness_.capture->starts().empty());
  harness_.capture->setDisplaysFailure(ScreenCaptureFailure{"no permission"});
  answer = catalog(device);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->displays.empty()) << "a failed listing sends no error text";
  EXPECT_EQ(answer->selectedDisplayID, 2u);
}

TEST_F(DisplayCatalogTest, TheFocusedWindowIsMeasuredOnTheSessionsDisplay) {
  auto device = session(keys_);
  harness_.displaySource->setFocusedWindow(RootRectangle{800, 100, 400, 200});
  auto answer = catalog(device, true);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->displays.empty());
  EXPECT_EQ(answer->selectedDisplayID, std::nullopt);
  // With no choice made, the window is measured on display 1, which spans 0 to 1000. The window
  // from 800 to 1200 keeps 800 to 1000, giving x 0.8 and width 0.2, while 100/500 and 200/500 give
  // 0.2 and 0.4.
  EXPECT_EQ(answer->focusedWindow, (CompanionFocusedWindow{0.8, 0.2, 0.2, 0.4})) << "the main display";

  select(device, 2, CompanionRequestID::random());
  answer = catalog(device, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->selectedDisplayID, 2u);
  // The same window seen from display 2, which starts at 1000: 1000 to 1200 remains, so x is 0 and
  // the width is 0.2 again.
  EXPECT_EQ(answer->focusedWindow, (CompanionFocusedWindow{0, 0.2, 0.2, 0.4}));

  harness_.displaySource->setFocusedWindow(RootRectangle{0, 0, 100, 100});
  answer = catalog(device, true);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->focusedWindow, std::nullopt) << "the window is on the other display";
}

TEST_F(DisplayCatalogTest, OnlyTheNewestOfTwoSelectionsIsAnswered) {
  auto device = session(keys_);
  // A selection is checked against a fresh listing, which completes later. Holding the listings
  // lets the second selection arrive while the first is still waiting for its own.
  harness_.capture->holdDisplayListings(true);
  const auto first = CompanionRequestID::random();
  const auto second = CompanionRequestID::random();
  EXPECT_TRUE(select(device, 1, first).empty());
  EXPECT_TRUE(select(device, 2, second).empty());
  while (harness_.capture->completeHeldDisplayListing()) harness_.run();
  // Both listings have completed by now, yet only the second selection is answered. The first
  // one's generation was out of date when its listing came back.
  EXPECT_EQ(harness_.newSecure(device), std::vector{ack(second)});
  const auto unknown = CompanionRequestID::random();
  // Listings complete at once again from here, so the two refusals below come back within their
  // own exchange.
  harness_.capture->holdDisplayListings(false);
  EXPECT_EQ(select(device, 99, unknown), std::vector{ack(unknown, "The requested display is no longer available.")});
  harness_.capture->setDisplaysFailure(ScreenCaptureFailure{"listing failed"});
  // A listing that fails is reported with its own text in answer to a selection, unlike in a
  // catalog answer, where it only leaves the list empty.
  EXPECT_EQ(select(device, 1, unknown), std::vector{ack(unknown, "listing failed")});
}

TEST_F(DisplayCatalogTest, TheOwnersSelectionRestartsCaptureWithItsSettings) {
  auto device = session(keys_);
  startStream(device, 1);
  const auto id = CompanionRequestID::random();
  EXPECT_EQ(select(device, 2, id), std::vector{ack(id)});
  ASSERT_EQ(harness_.capture->starts().size(), 2u);
  const auto& restart = harness_.capture->starts()[1];
  EXPECT_EQ(restart.displayID, 2u);
  // The selection names only a display. Frame rate and bitrate must be carried over from the
  // running stream, here the 20 and 2'000'000 set in startStream.
  EXPECT_EQ(restart.framesPerSecond, 20);
  EXPECT_EQ(restart.bitrate, 2'000'000);
  // One request belongs to the first start and one to the restart, since a client needs a key
  // frame to begin decoding the new display's picture.
  EXPECT_EQ(harness_.capture->keyFrameRequests(), 2);

  harness_.capture->setStartResult(ScreenCaptureFailure{"display went away"});
  EXPECT_EQ(select(device, 1, id), std::vector{ack(id, "display went away")});
  EXPECT_TRUE(harness_.runtime->streamLease().isIdle());
  // A failed restart ends the stream and not the connection, so the client can choose another
  // display and start again.
  EXPECT_FALSE(device.connection->isCancelled());
}

TEST_F(DisplayCatalogTest, ThreeChangesInHalfASecondGiveOnePushASecondAfterTheLast) {
  auto device = session(keys_);
  // The changes come at 0, 250 and 500 ms, and each one starts the second of waiting anew. The
  // push is therefore due at 1500 ms, not at 1000.
  harness_.displaySource->announceChange();
  harness_.advance(250ms);
  harness_.displaySource->announceChange();
  harness_.advance(250ms);
  harness_.displaySource->announceChange();
  // Lets the last announcement be handled before time moves on, so that its wait begins at 500 ms
  // and the two checks fall at 1499 and 1500 ms.
  harness_.run();
  harness_.advance(999ms);
  EXPECT_TRUE(harness_.newSecure(device).empty());
  harness_.advance(1ms);
  const auto pushed = catalogs(harness_.newSecure(device));
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].displays.size(), 2u);
  // This session never chose a display, so the push falls back to the first main one, which is
  // display 1.
  EXPECT_EQ(pushed[0].selectedDisplayID, 1u) << "the main display";
  // A long quiet stretch shows that the two earlier announcements left no push of their own
  // behind.
  harness_.advance(5s);
  EXPECT_TRUE(harness_.newSecure(device).empty());
}

TEST(DisplayCatalogPushClock, ThePushWaitsOnTheContinuousClock) {
  // Declared before the harness so that it is destroyed after it: the harness is given only a
  // plain pointer to this executor.
  std::unique_ptr<testing::ClockRecordingExecutor> recordingMain;
  RuntimeHarness harness([&](runtime::CompanionServerRuntime::Dependencies& dependencies, base::ManualScheduler&) {
    // Wraps the harness's own main executor, so work still runs as usual while each delayed
    // request is recorded with its clock.
    recordingMain = std::make_unique<testing::ClockRecordingExecutor>(*dependencies.mainExecutor);
    dependencies.mainExecutor = recordingMain.get();
  });
  harness.displaySource->announceChange();
  harness.run();
  using Recorded = testing::ClockRecordingExecutor;
  const auto requests = recordingMain->requests();
  ASSERT_FALSE(requests.empty());
  // The newest request is the debounce wait, as the announcement was the last thing to happen.
  // Both the length and the clock are compared.
  EXPECT_EQ(requests.back(), (Recorded::Request{1s, Recorded::Clock::continuous}));
}

TEST_F(DisplayCatalogTest, APushWithoutInterestedSessionsListsNothing) {
  auto unauthenticated = harness_.connect();
  harness_.authenticate(unauthenticated, keys_);  // keyed, no sessionReady yet
  harness_.displaySource->announceChange();
  harness_.run();
  harness_.advance(1s);
  // Sessions are looked at before the displays are listed, so with nobody ready to receive a
  // catalog the capture is not asked at all.
  EXPECT_EQ(harness_.capture->displayListings(), 0);
  EXPECT_TRUE(harness_.newSecure(unauthenticated).empty());
}

TEST_F(DisplayCatalogTest, AfterTheStreamedDisplayIsUnpluggedTheOwnerIsOfferedTheMainDisplay) {
  // Four sessions on two devices: two share the owner's keys and two share the other pair, so a
  // rule that goes by device can be told from one that goes by session.
  auto owner = session(keys_);
  auto sibling = session(keys_);  // same device, a second session
  auto other = session(otherKeys_);
  auto elsewhere = session(otherKeys_);
  select(other, 2, CompanionRequestID::random());
  select(elsewhere, 1, CompanionRequestID::random());
  startStream(owner, 2);
  // Empties the owner's inbox, so the at(0) below is the pushed catalog and not something left
  // over from starting the stream.
  harness_.newSecure(owner);

  // While display 2 is captured the owner's device is offered it.
  harness_.runtime->screenParametersDidChange();
  harness_.run();
  harness_.advance(1s);
  EXPECT_EQ(catalogs(harness_.newSecure(owner)).at(0).selectedDisplayID, 2u);
  // The sibling never chose a display and still gets 2, because the captured display is offered to
  // every session of the owner's device. The other device's sessions keep their own choices, 2 and
  // 1.
  EXPECT_EQ(catalogs(harness_.newSecure(sibling)).at(0).selectedDisplayID, 2u);
  EXPECT_EQ(catalogs(harness_.newSecure(other)).at(0).selectedDisplayID, 2u);
  EXPECT_EQ(catalogs(harness_.newSecure(elsewhere)).at(0).selectedDisplayID, 1u);

  // Display 2 is gone, and display 3 is listed first without being main. An answer of 1 can then
  // come only from the main rule, since taking the first listed would give 3.
  harness_.capture->setDisplays({display(3, false), display(1, true)});
  harness_.runtime->screenParametersDidChange();
  harness_.run();
  harness_.advance(1s);
  EXPECT_EQ(catalogs(harness_.newSecure(owner)).at(0).selectedDisplayID, 1u);
  // This session is offered display 1 because its own choice, 2, is no longer listed. The offer
  // changes only the pushed message, as the last check shows.
  EXPECT_EQ(catalogs(harness_.newSecure(other)).at(0).selectedDisplayID, 1u);
  auto ownerAnswer = catalog(owner);
  ASSERT_TRUE(ownerAnswer);
  // For the owner the fallback is also written to its session, so a later request reports 1
  // without a new selection.
  EXPECT_EQ(ownerAnswer->selectedDisplayID, 1u) << "the owner's choice was stored";
  auto otherAnswer = catalog(other);
  ASSERT_TRUE(otherAnswer);
  EXPECT_EQ(otherAnswer->selectedDisplayID, 2u) << "another device's choice is not changed";
}

}  // namespace
}  // namespace tandrel::runtime
