/*
 * Turns one set of menu inputs into a finished menu snapshot, keeping no state between calls.
 * makeMenuSnapshot first reduces the listener and capture states to flags, then fills in the
 * pairing code, error messages and permissions. Those results feed the Conditions from which
 * status() picks the status line, so they have to be in place before it runs. Notices, the device
 * list and the menu's switches are filled in last.
 */
#include "ui/core/companion_menu_snapshot_builder.h"

namespace tandrel::ui {

namespace CompanionStatusLinePolicy {

// The order of the tests is the priority, so moving a line changes what the user sees. A local
// test is tested ahead of the off check and shows even with connections off. An error hides a
// running device stream: isDeviceStreaming true with serviceErrorCount 1 gives needsAttention.
Status status(const Conditions& c) {
  using Kind = Status::Kind;
  if (c.isLocalTest) return Status::streamingTest(c.capturedDisplayName);
  if (!c.connectionsOn) return Status::plain(Kind::off);
  if (c.waitingForTailnet) return Status::plain(Kind::tailscaleNotConnected);
  if (c.listenerFailed || c.serviceErrorCount > 0) return Status::plain(Kind::needsAttention);
  if (c.isDeviceStreaming) return Status::streaming(c.capturedDisplayName);
  if (c.capturePreparing) return Status::plain(Kind::preparingStream);
  if (!c.permissionsGranted) return Status::plain(Kind::setupRequired);
  if (c.notYetRunning || c.isLoadingIdentity) return Status::plain(Kind::starting);
  if (c.hasPairingCode) return Status::plain(Kind::readyWaitingForDevice);
  if (c.activeConnectionCount > 0) return Status::plain(Kind::readyConnected);
  return Status::plain(Kind::ready);
}

}  // namespace CompanionStatusLinePolicy

// Compares IDs, not times: an invitation past its expiresAt still yields a code until its ID is
// passed in as expiredInvitationID. A later invitation with a different ID shows its code straight
// away.
std::optional<CompanionMenuSnapshot::PairingCode> pairingCodeFor(
    const std::optional<CompanionMenuInputs::Invitation>& invitation,
    const std::optional<std::string>& expiredInvitationID) {
  if (!invitation || (expiredInvitationID && *expiredInvitationID == invitation->id)) {
    return std::nullopt;
  }
  return CompanionMenuSnapshot::PairingCode{invitation->verificationCode, invitation->expiresAt};
}

CompanionMenuSnapshot makeMenuSnapshot(const CompanionMenuInputs& in, const CanonicalText& canonical) {
  using Listener = CompanionMenuInputs::ListenerState;
  using Capture = CompanionMenuInputs::CaptureState;

  const bool connectionsOn = in.isListenerEnabled;
  // Off wins over whatever the listener reports.
  const bool listenerReady = connectionsOn && in.listenerState == Listener::ready;
  const bool listenerFailed = connectionsOn && in.listenerState == Listener::failed;
  const bool waitingForTailnet = connectionsOn && in.listenerState == Listener::waitingForTailnet;
  const bool notYetRunning =
      connectionsOn && (in.listenerState == Listener::stopped || in.listenerState == Listener::starting);
  // A missing server runtime counts as idle, which makes a running capture a local test rather
  // than a device stream.
  const bool streamIdle = !in.hasServerRuntime || in.streamLeaseIdle;
  const bool capturing = in.captureState == Capture::capturing;

  CompanionMenuSnapshot s;
  // An open invitation is held back until the listener is ready, so hasPairingCode below also
  // implies a ready listener.
  s.pairingCode = listenerReady ? pairingCodeFor(in.activeInvitation, in.expiredInvitationID) : std::nullopt;

  if (listenerFailed) {
    CompanionMenuSnapshot::appendMessage(in.listenerFailure, "Connections stopped because of an error.",
                                         s.errorMessages);
  }
  if (!in.hasIdentity && !in.isLoadingIdentity && in.identityError) {
    CompanionMenuSnapshot::appendMessage(in.identityError, "This computer\u2019s secure identity isn\u2019t available.",
                                         s.errorMessages);
  }
  if (in.captureState == Capture::failed) {
    CompanionMenuSnapshot::appendMessage(in.captureFailure, "Screen capture stopped because of an error.",
                                         s.errorMessages);
  }
  // Taken before the next two messages are appended, so lastError and launchAtLoginError can
  // appear in the list without turning the status into needsAttention. Moving this line below them
  // would change that.
  const int serviceErrors = static_cast<int>(s.errorMessages.size());
  CompanionMenuSnapshot::appendMessage(in.lastError, std::nullopt, s.errorMessages);
  CompanionMenuSnapshot::appendMessage(in.launchAtLoginError, std::nullopt, s.errorMessages);

  s.screenRecording = in.permissions.screenRecording;
  s.accessibility = in.permissions.accessibility;

  CompanionStatusLinePolicy::Conditions conditions;
  // Both flags need a running capture and split on streamIdle, so at most one of them is true.
  conditions.isLocalTest = capturing && streamIdle;
  conditions.isDeviceStreaming = capturing && !streamIdle;
  conditions.capturedDisplayName = capturing ? in.capturedDisplayName : std::string();
  conditions.connectionsOn = connectionsOn;
  conditions.waitingForTailnet = waitingForTailnet;
  conditions.listenerFailed = listenerFailed;
  conditions.serviceErrorCount = serviceErrors;
  conditions.capturePreparing = in.captureState == Capture::preparing;
  // Asks the snapshot itself, so the permission fields must be copied into it first.
  conditions.permissionsGranted = s.permissionsGranted();
  conditions.notYetRunning = notYetRunning;
  conditions.isLoadingIdentity = in.isLoadingIdentity;
  conditions.hasPairingCode = s.pairingCode.has_value();
  conditions.activeConnectionCount = in.activeConnectionCount;
  s.status = CompanionStatusLinePolicy::status(conditions);

  s.showsTailscaleNotice = waitingForTailnet;
  s.showsLocalNetworkNotice = in.isLocalNetworkDenied;
  s.showsLocalTestNotice = conditions.isLocalTest;

  CompanionMenuSnapshot::DeviceList list = CompanionMenuSnapshot::deviceList(in.pairedClients, canonical);
  s.devices = std::move(list.devices);
  s.moreDeviceCount = list.moreDeviceCount;

  s.canBeginPairing = listenerReady && in.hasIdentity && !in.isLoadingIdentity;
  s.isListenerEnabled = connectionsOn;
  // The two flags are never true together, and a status other than these two leaves both false.
  s.opensAtLogin = in.launchAtLoginStatus == app::CompanionLaunchAtLoginStatus::enabled;
  s.openAtLoginAwaitsApproval = in.launchAtLoginStatus == app::CompanionLaunchAtLoginStatus::requiresApproval;
  s.canCheckForUpdates = in.canCheckForUpdates;
  s.isUpdaterConfigured = in.hasUpdateDriver;
  s.hasUpdateFeedAddress = in.hasUpdateFeedAddress;
  return s;
}

}  // namespace tandrel::ui
