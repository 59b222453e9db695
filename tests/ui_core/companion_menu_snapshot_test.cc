/*
 * Tests the step from the app's raw state to the menu's snapshot: the status line, error list,
 * pairing code, notice flags and device list. Most tests take readyInputs(), a state with nothing
 * wrong, change a few fields and read the result of makeMenuSnapshot. The device tests call
 * deviceList and sortDevices directly, and the last one calls appendMessage. Names are compared in
 * canonical composition, which the tests pass in as kNfc, and dates come from at(), so the
 * expected values don't depend on the real clock.
 */
#include "ui/core/companion_menu_snapshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/icu/canonical_composition.h"
#include "ui/core/companion_menu_snapshot_builder.h"

namespace tandrel::ui {
namespace {

using Device = CompanionMenuSnapshot::Device;
using Kind = CompanionStatusLinePolicy::Status::Kind;
using Status = CompanionStatusLinePolicy::Status;
using Listener = CompanionMenuInputs::ListenerState;
using Capture = CompanionMenuInputs::CaptureState;
using app::CompanionPermissionState;

// The platform's real composition rather than a stub, since the device cases depend on e plus a
// combining acute becoming U+00E9.
const CanonicalText kNfc = [](std::string_view text) { return platform::canonicalComposition(text); };

CompanionMenuSnapshot::Date at(int seconds) {
  // Counts from one fixed instant, so only the differences between dates matter: at(2) is one
  // second later than at(1).
  return CompanionMenuSnapshot::Date(std::chrono::seconds(1'800'000'000 + seconds));
}

// Ready, both permissions, an identity, nothing wrong: every case changes
// only what it tests.
CompanionMenuInputs readyInputs() {
  CompanionMenuInputs in;
  in.isListenerEnabled = true;
  in.listenerState = Listener::ready;
  in.hasServerRuntime = true;
  in.streamLeaseIdle = true;
  in.permissions = {CompanionPermissionState::granted, CompanionPermissionState::granted, {}, {}};
  in.hasIdentity = true;
  return in;
}

CompanionMenuInputs::Invitation invitation(std::string id) {
  // Code and expiry are the same whatever the id, so tests that use two invitations tell them
  // apart by id alone.
  return {std::move(id), "482913", at(600)};
}

// Several cases set up states in which more than one rule could apply, so the expected value shows
// which one wins. Reordering the rules would break them: a running capture outranks connections
// being off, and connections being off outranks a failed listener.
TEST(CompanionMenuSnapshotTest, StatusFollowsTheFirstMatchingRule) {
  struct Case {
    const char* name;
    std::function<void(CompanionMenuInputs&)> change;
    Status status;
  };
  // idle decides whose capture it is: with the stream lease idle it is a local test, otherwise a
  // device is streaming.
  const auto capturing = [](CompanionMenuInputs& in, bool idle) {
    in.captureState = Capture::capturing;
    in.capturedDisplayName = "Built-in Display";
    in.streamLeaseIdle = idle;
  };
  const Case cases[] = {
      {"connections off with a test running",
       [&](CompanionMenuInputs& in) {
         in.isListenerEnabled = false;
         capturing(in, true);
       },
       Status::streamingTest("Built-in Display")},
      {"a test without a runtime counts as idle",
       [&](CompanionMenuInputs& in) {
         // The lease is marked busy, yet without a server runtime that mark is ignored and the
         // capture is still a test.
         capturing(in, false);
         in.hasServerRuntime = false;
       },
       Status::streamingTest("Built-in Display")},
      {"connections off, listener failed", [](CompanionMenuInputs& in) {
         in.isListenerEnabled = false;
         in.listenerState = Listener::failed;
       }, Status::plain(Kind::off)},
      {"waiting for the tailnet", [](CompanionMenuInputs& in) { in.listenerState = Listener::waitingForTailnet; },
       Status::plain(Kind::tailscaleNotConnected)},
      {"listener failed", [](CompanionMenuInputs& in) { in.listenerState = Listener::failed; },
       Status::plain(Kind::needsAttention)},
      {"capture failed", [](CompanionMenuInputs& in) {
         in.captureState = Capture::failed;
       }, Status::plain(Kind::needsAttention)},
      {"identity error", [](CompanionMenuInputs& in) {
         // The identity must be missing for the text to count; with hasIdentity left true an error
         // text is not listed, as the error table below checks.
         in.hasIdentity = false;
         in.identityError = "keyring locked";
       }, Status::plain(Kind::needsAttention)},
      {"lastError alone leaves the status", [](CompanionMenuInputs& in) { in.lastError = "Could not save."; },
       Status::plain(Kind::ready)},
      {"login item error alone leaves the status",
       [](CompanionMenuInputs& in) { in.launchAtLoginError = "Could not register."; }, Status::plain(Kind::ready)},
      {"a device streams", [&](CompanionMenuInputs& in) { capturing(in, false); },
       Status::streaming("Built-in Display")},
      {"capture preparing", [](CompanionMenuInputs& in) { in.captureState = Capture::preparing; },
       Status::plain(Kind::preparingStream)},
      {"accessibility required, idle",
       [](CompanionMenuInputs& in) { in.permissions.accessibility = CompanionPermissionState::required; },
       Status::plain(Kind::setupRequired)},
      {"accessibility required, preparing", [](CompanionMenuInputs& in) {
         // A capture being prepared outranks the missing permission, which gives setupRequired
         // while nothing is captured.
         in.permissions.accessibility = CompanionPermissionState::required;
         in.captureState = Capture::preparing;
       }, Status::plain(Kind::preparingStream)},
      {"accessibility required, a device streams", [&](CompanionMenuInputs& in) {
         in.permissions.accessibility = CompanionPermissionState::required;
         capturing(in, false);
       }, Status::streaming("Built-in Display")},
      {"accessibility required, a test runs", [&](CompanionMenuInputs& in) {
         in.permissions.accessibility = CompanionPermissionState::required;
         capturing(in, true);
       }, Status::streamingTest("Built-in Display")},
      {"listener stopped", [](CompanionMenuInputs& in) { in.listenerState = Listener::stopped; },
       Status::plain(Kind::starting)},
      {"starting with an open invitation", [](CompanionMenuInputs& in) {
         in.listenerState = Listener::starting;
         in.activeInvitation = invitation("inv-1");
       }, Status::plain(Kind::starting)},
      {"identity loading", [](CompanionMenuInputs& in) { in.isLoadingIdentity = true; },
       Status::plain(Kind::starting)},
      {"a code while devices are connected", [](CompanionMenuInputs& in) {
         // An open invitation outranks connected devices, so two connections still read as
         // waiting.
         in.activeInvitation = invitation("inv-1");
         in.activeConnectionCount = 2;
       }, Status::plain(Kind::readyWaitingForDevice)},
      {"the expired code, connected", [](CompanionMenuInputs& in) {
         // Equal ids mark the invitation as expired, so it no longer counts and the connections
         // decide: one gives readyConnected, and the next case, with none set, gives ready.
         in.activeInvitation = invitation("inv-1");
         in.expiredInvitationID = "inv-1";
         in.activeConnectionCount = 1;
       }, Status::plain(Kind::readyConnected)},
      {"the expired code, nobody connected", [](CompanionMenuInputs& in) {
         in.activeInvitation = invitation("inv-1");
         in.expiredInvitationID = "inv-1";
       }, Status::plain(Kind::ready)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionMenuInputs in = readyInputs();
    c.change(in);
    EXPECT_EQ(makeMenuSnapshot(in, kNfc).status, c.status);
  }
}

TEST(CompanionMenuSnapshotTest, ConnectionsOffHideTheListenerButKeepOtherNotices) {
  CompanionMenuInputs in = readyInputs();
  in.isListenerEnabled = false;
  // The same expectations hold for each listener state, since connections being off hides what the
  // listener reports. The inputs are reused between rounds, but the fields below are set again
  // each time.
  for (Listener state : {Listener::ready, Listener::failed, Listener::waitingForTailnet, Listener::starting}) {
    SCOPED_TRACE(static_cast<int>(state));
    in.listenerState = state;
    in.listenerFailure = "bind failed";
    in.activeInvitation = invitation("inv-1");
    in.isLocalNetworkDenied = true;
    in.captureState = Capture::failed;
    in.lastError = "Could not save.";
    const CompanionMenuSnapshot s = makeMenuSnapshot(in, kNfc);
    EXPECT_EQ(s.status, Status::plain(Kind::off));
    EXPECT_FALSE(s.showsTailscaleNotice);
    EXPECT_TRUE(s.showsLocalNetworkNotice);
    // "bind failed" must be absent even when the state is failed, as connections are off. The
    // capture error has no message of its own here and appears with its fallback text.
    EXPECT_EQ(s.errorMessages,
              (std::vector<std::string>{"Screen capture stopped because of an error.", "Could not save."}));
    EXPECT_FALSE(s.pairingCode);
    EXPECT_FALSE(s.canBeginPairing);
    EXPECT_FALSE(s.isListenerEnabled);
  }
}

TEST(CompanionMenuSnapshotTest, ErrorListUsesFallbacksInOrderAndNeverTwice) {
  struct Case {
    const char* name;
    std::function<void(CompanionMenuInputs&)> change;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"empty capture message", [](CompanionMenuInputs& in) {
         // An empty message is treated like a missing one, so the menu shows the fallback rather
         // than a blank line.
         in.captureState = Capture::failed;
         in.captureFailure = "";
       }, {"Screen capture stopped because of an error."}},
      {"listener without a message", [](CompanionMenuInputs& in) { in.listenerState = Listener::failed; },
       {"Connections stopped because of an error."}},
      {"identity error with an empty text", [](CompanionMenuInputs& in) {
         in.hasIdentity = false;
         in.identityError = "";
       }, {"This computer\u2019s secure identity isn\u2019t available."}},
      {"identity present with an error", [](CompanionMenuInputs& in) { in.identityError = "stale"; }, {}},
      {"identity loading with an error", [](CompanionMenuInputs& in) {
         // While the identity is still loading, its absence is not yet an error, and the old text
         // is held back.
         in.hasIdentity = false;
         in.isLoadingIdentity = true;
         in.identityError = "stale";
       }, {}},
      {"lastError equal to the listener's failure", [](CompanionMenuInputs& in) {
         in.listenerState = Listener::failed;
         in.listenerFailure = "Port 7070 is in use.";
         in.lastError = "Port 7070 is in use.";
       }, {"Port 7070 is in use."}},
      {"all five in order", [](CompanionMenuInputs& in) {
         // Each source has its own letter, so the expected list fixes the order: listener,
         // identity, capture, lastError, then login item.
         in.listenerState = Listener::failed;
         in.listenerFailure = "L";
         in.hasIdentity = false;
         in.identityError = "I";
         in.captureState = Capture::failed;
         in.captureFailure = "C";
         in.lastError = "A";
         in.launchAtLoginError = "O";
       }, {"L", "I", "C", "A", "O"}},
      {"an empty lastError is not listed", [](CompanionMenuInputs& in) { in.lastError = ""; }, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionMenuInputs in = readyInputs();
    c.change(in);
    EXPECT_EQ(makeMenuSnapshot(in, kNfc).errorMessages, c.errors);
  }
}

TEST(CompanionMenuSnapshotTest, PairingCodeNeedsReadyAndANewInvitation) {
  CompanionMenuInputs in = readyInputs();
  in.activeInvitation = invitation("inv-1");
  EXPECT_EQ(makeMenuSnapshot(in, kNfc).pairingCode, (CompanionMenuSnapshot::PairingCode{"482913", at(600)}));
  EXPECT_TRUE(makeMenuSnapshot(in, kNfc).canBeginPairing);
  // Expiry is judged by id here: the invitation's date is untouched, but its id now equals the
  // expired one.
  in.expiredInvitationID = "inv-1";
  EXPECT_FALSE(makeMenuSnapshot(in, kNfc).pairingCode);
  // The expired id stays inv-1; a new invitation with another id shows at once, even though its
  // date is the same.
  in.activeInvitation = invitation("inv-2");
  EXPECT_TRUE(makeMenuSnapshot(in, kNfc).pairingCode);
  // The invitation is still open, but a listener that is not ready withholds the code and also
  // keeps pairing from beginning.
  in.listenerState = Listener::starting;
  EXPECT_FALSE(makeMenuSnapshot(in, kNfc).pairingCode);
  EXPECT_FALSE(makeMenuSnapshot(in, kNfc).canBeginPairing);
  EXPECT_FALSE(pairingCodeFor(std::nullopt, std::nullopt));
}

TEST(CompanionMenuSnapshotTest, FlagsMirrorTheirSources) {
  CompanionMenuInputs in = readyInputs();
  in.listenerState = Listener::waitingForTailnet;
  in.launchAtLoginStatus = app::CompanionLaunchAtLoginStatus::requiresApproval;
  in.canCheckForUpdates = true;
  in.hasUpdateDriver = true;
  in.hasUpdateFeedAddress = true;
  CompanionMenuSnapshot s = makeMenuSnapshot(in, kNfc);
  EXPECT_TRUE(s.showsTailscaleNotice);
  EXPECT_FALSE(s.opensAtLogin);
  EXPECT_TRUE(s.openAtLoginAwaitsApproval);
  EXPECT_TRUE(s.canCheckForUpdates);
  EXPECT_TRUE(s.isUpdaterConfigured);
  EXPECT_TRUE(s.hasUpdateFeedAddress);
  EXPECT_FALSE(s.canBeginPairing);
  in.launchAtLoginStatus = app::CompanionLaunchAtLoginStatus::enabled;
  // readyInputs left the stream lease idle, so this capture is a local test and raises its notice.
  in.captureState = Capture::capturing;
  s = makeMenuSnapshot(in, kNfc);
  EXPECT_TRUE(s.opensAtLogin);
  EXPECT_FALSE(s.openAtLoginAwaitsApproval);
  EXPECT_TRUE(s.showsLocalTestNotice);
  EXPECT_TRUE(s.permissionsGranted());
  in.permissions.screenRecording = CompanionPermissionState::required;
  EXPECT_FALSE(makeMenuSnapshot(in, kNfc).permissionsGranted());
}

std::vector<Device> numbered(int count) {
  // Ids and names are distinct, so no two merge, and at(i) grows with i, so the last device is the
  // newest.
  std::vector<Device> devices;
  for (int i = 0; i < count; ++i) {
    devices.push_back({"fp" + std::to_string(i), "Device " + std::to_string(i), at(i)});
  }
  return devices;
}

TEST(CompanionMenuSnapshotTest, ListsFiveNewestAndCountsTheRest) {
  struct Case {
    int count;
    std::size_t listed;
    int more;
  };
  for (const Case& c : {Case{0, 0, 0}, Case{5, 5, 0}, Case{6, 5, 1}, Case{7, 5, 2}}) {
    SCOPED_TRACE(c.count);
    const auto list = CompanionMenuSnapshot::deviceList(numbered(c.count), kNfc);
    ASSERT_EQ(list.devices.size(), c.listed);
    EXPECT_EQ(list.moreDeviceCount, c.more);
    if (c.listed > 0) {
      // With 7 devices the front is fp6, which shows that the list starts from the newest and not
      // from the first one given. The check is skipped for an empty list, where front() is
      // undefined.
      EXPECT_EQ(list.devices.front().id, "fp" + std::to_string(c.count - 1));
    }
  }
}

TEST(CompanionMenuSnapshotTest, OneDevicePerCanonicalName) {
  // The two strings look the same but differ in bytes: U+00E9 against e followed by U+0301.
  // Compared byte by byte they would count as two devices.
  const std::string nfc = "Jos\xC3\xA9's iPad";  // é as one code point
  const std::string nfd = "Jose\xCC\x81's iPad";  // e and a combining acute
  struct Case {
    const char* name;
    std::vector<Device> devices;
    std::vector<std::string> ids;
  };
  // Of devices sharing a canonical name the latest date is kept, wherever it stands in the list; a
  // tie keeps the one that came first. Case is not folded, so iPad and IPAD are two devices,
  // listed newest first.
  const Case cases[] = {
      {"the later date wins", {{"old", "iPad", at(1)}, {"new", "iPad", at(2)}}, {"new"}},
      {"an earlier one later in the list loses", {{"new", "iPad", at(2)}, {"old", "iPad", at(1)}}, {"new"}},
      {"an equal date keeps the first", {{"first", "iPad", at(1)}, {"second", "iPad", at(1)}}, {"first"}},
      {"names differing in case stay apart", {{"a", "iPad", at(1)}, {"b", "IPAD", at(2)}}, {"b", "a"}},
      {"NFC and NFD are one device", {{"composed", nfc, at(1)}, {"decomposed", nfd, at(3)}}, {"decomposed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ids;
    for (const Device& d : CompanionMenuSnapshot::deviceList(c.devices, kNfc).devices) {
      ids.push_back(d.id);
    }
    EXPECT_EQ(ids, c.ids);
  }
}

TEST(CompanionMenuSnapshotTest, EqualDatesSortByCodePoint) {
  // U+1F4F1 is above U+FFFF: as UTF-16 its lead surrogate 0xD83D sorts
  // before U+FF21, by code point it sorts after.
  const std::string fullwidthA = "\xEF\xBC\xA1";        // U+FF21
  const std::string phone = "\xF0\x9F\x93\xB1";        // U+1F4F1
  const std::string eAcuteNfd = "e\xCC\x81";           // sorts as U+00E9
  std::vector<Device> devices = {
      {"phone", phone, at(5)}, {"fw", fullwidthA, at(5)}, {"e", eAcuteNfd, at(5)},
      {"z", "z", at(5)},       {"newest", "b", at(9)},    {"a", "a", at(5)},
  };
  CompanionMenuSnapshot::sortDevices(devices, kNfc);
  std::vector<std::string> ids;
  for (const Device& d : devices) {
    ids.push_back(d.id);
  }
  // newest leads by date, although its name b sorts after a. The rest go by code point: U+0061,
  // U+007A, U+00E9, U+FF21, U+1F4F1. Without composition the accented e would compare as U+0065
  // and land between a and z.
  EXPECT_EQ(ids, (std::vector<std::string>{"newest", "a", "z", "e", "fw", "phone"}));
}

TEST(CompanionMenuSnapshotTest, AppendMessageTable) {
  struct Case {
    std::optional<std::string> message;
    std::optional<std::string> fallback;
    std::vector<std::string> after;
  };
  // An empty message and a missing one both take the fallback; with no fallback either, the list
  // stays as it was. A message already in the list is dropped without using the fallback, so "old"
  // with "f" leaves just "old".
  const Case cases[] = {
      {"x", "f", {"old", "x"}},      {"", "f", {"old", "f"}},       {std::nullopt, "f", {"old", "f"}},
      {std::nullopt, std::nullopt, {"old"}}, {"", std::nullopt, {"old"}}, {"old", "f", {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.value_or("<none>"));
    std::vector<std::string> list = {"old"};
    CompanionMenuSnapshot::appendMessage(c.message, c.fallback, list);
    EXPECT_EQ(list, c.after);
  }
}

}  // namespace
}  // namespace tandrel::ui
