#pragma once

#include <optional>
#include <string>

#include "ui/core/companion_menu_inputs.h"
#include "ui/core/companion_menu_snapshot.h"
#include "ui/core/companion_status_line_policy.h"

namespace tandrel::ui {

namespace CompanionStatusLinePolicy {

// The facts the status line is chosen from, first match wins.
struct Conditions {
  bool isLocalTest = false;        // capturing with the stream idle
  bool isDeviceStreaming = false;  // capturing for a device
  std::string capturedDisplayName;
  bool connectionsOn = false;
  bool waitingForTailnet = false;
  bool listenerFailed = false;
  int serviceErrorCount = 0;
  bool capturePreparing = false;
  bool permissionsGranted = false;
  bool notYetRunning = false;  // listener stopped or starting
  bool isLoadingIdentity = false;
  bool hasPairingCode = false;
  int activeConnectionCount = 0;
};

Status status(const Conditions& conditions);

}  // namespace CompanionStatusLinePolicy

// The code of an open invitation, unless it is the one already seen expire.
std::optional<CompanionMenuSnapshot::PairingCode> pairingCodeFor(
    const std::optional<CompanionMenuInputs::Invitation>& invitation,
    const std::optional<std::string>& expiredInvitationID);

CompanionMenuSnapshot makeMenuSnapshot(const CompanionMenuInputs& inputs, const CanonicalText& canonical);

}  // namespace tandrel::ui
