#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/companion_launch_at_login_servicing.h"
#include "app/companion_permission_snapshot.h"
#include "ui/core/companion_menu_snapshot.h"

namespace tandrel::ui {

// What the tray window reads from the model and its parts, as plain values
// an adapter fills on the main thread.
struct CompanionMenuInputs {
  enum class ListenerState { stopped, starting, ready, failed, waitingForTailnet };
  enum class CaptureState { idle, preparing, capturing, failed };

  struct Invitation {
    std::string id;
    std::string verificationCode;
    CompanionMenuSnapshot::Date expiresAt;
  };

  bool isListenerEnabled = true;

  ListenerState listenerState = ListenerState::stopped;
  std::optional<std::string> listenerFailure;  // while failed
  bool isLocalNetworkDenied = false;
  int activeConnectionCount = 0;
  bool hasServerRuntime = false;
  bool streamLeaseIdle = true;  // read only with a runtime

  app::CompanionPermissionSnapshot permissions;

  CaptureState captureState = CaptureState::idle;
  std::string capturedDisplayName;           // while capturing
  std::optional<std::string> captureFailure;  // while failed

  bool hasIdentity = false;
  bool isLoadingIdentity = false;
  std::optional<std::string> identityError;
  std::vector<CompanionMenuSnapshot::Device> pairedClients;  // in the coordinator's order
  std::optional<Invitation> activeInvitation;

  std::optional<std::string> lastError;

  app::CompanionLaunchAtLoginStatus launchAtLoginStatus = app::CompanionLaunchAtLoginStatus::disabled;
  std::optional<std::string> launchAtLoginError;

  bool canCheckForUpdates = false;
  bool hasUpdateDriver = false;
  bool hasUpdateFeedAddress = false;

  std::optional<std::string> expiredInvitationID;
};

}  // namespace tandrel::ui
