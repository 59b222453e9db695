#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/companion_pairing_qr_drawing.h"
#include "app/companion_permission_snapshot.h"
#include "base/date.h"
#include "network/companion_listener_state.h"
#include "network/paired_client.h"

namespace tandrel::app {

class CompanionAppModel;

// What the first-launch window shows of one pairing invitation.
struct FirstLaunchCode {
  std::string verificationCode;
  base::Date expiresAt;
  bool operator==(const FirstLaunchCode&) const = default;
};

// Everything the first-launch window draws, rebuilt on every change and
// compared memberwise, so an unchanged state draws nothing again.
struct FirstLaunchSnapshot {
  // The pairing step's state, in the order of its cases.
  struct Pairing {
    enum class Kind {
      failed,
      code,
      qr,
      locked,
      restarting,
      starting,
      serviceOff,
      tailscaleRequired,
      codeHidden,
      codeLoading,
    };
    Kind kind = Kind::locked;
    std::string message;                  // failed
    std::optional<FirstLaunchCode> code;  // code and qr
    std::optional<base::PngImage> image;  // qr

    static Pairing failed(std::string message) { return {Kind::failed, std::move(message), {}, {}}; }
    static Pairing showing(FirstLaunchCode code) { return {Kind::code, {}, std::move(code), {}}; }
    static Pairing qr(FirstLaunchCode code, base::PngImage image) {
      return {Kind::qr, {}, std::move(code), std::move(image)};
    }
    static Pairing of(Kind kind) { return {kind, {}, {}, {}}; }
    bool operator==(const Pairing&) const = default;
  };

  CompanionPermissionState screenRecording = CompanionPermissionState::required;
  CompanionPermissionState accessibility = CompanionPermissionState::required;
  // What blocks each required permission where this session cannot grant it.
  std::optional<CompanionPermissionBlocker> screenRecordingBlocker;
  std::optional<CompanionPermissionBlocker> accessibilityBlocker;
  std::optional<CompanionPrivacyPane> pendingPermission;
  Pairing pairing;
  std::optional<std::string> pairingError;
  bool opensAtLogin = true;

  // 0 while Screen Recording is required, else 1 while Accessibility is,
  // else 2 (pairing).
  int currentStepIndex() const;
  // By how many of the two permissions are still required.
  std::string subtitle() const;
  // Whether both show a code the same way (digits, or QR and digits) and
  // differ in nothing else than which code: a new invitation's.
  bool differsOnlyInCode(const FirstLaunchSnapshot& other) const;

  bool operator==(const FirstLaunchSnapshot&) const = default;
};

// The window's three ways back into the model.
struct FirstLaunchActions {
  std::function<void(CompanionPrivacyPane)> allow;
  std::function<void()> showPairingCode;
  // The login item itself changes only when the window closes.
  std::function<void(bool)> setOpensAtLogin;
};

// What the pairing step's state is decided from.
struct FirstLaunchPairingInputs {
  bool permissionsReady = false;
  bool restartPending = false;
  bool isListenerEnabled = true;
  network::CompanionListenerState listener;
  std::optional<CompanionPairingQRDrawing> drawnQR;
  std::optional<network::PairingInvitation> activeInvitation;
  bool codeRevealed = false;
};

// First rule that matches: permissions and restart, connections off, the
// listener, a QR drawn for the active invitation, the revealed code, else
// the hidden code.
FirstLaunchSnapshot::Pairing firstLaunchPairingState(const FirstLaunchPairingInputs& inputs);

// Reads the model and its parts; changes nothing.
FirstLaunchPairingInputs readFirstLaunchPairingInputs(CompanionAppModel& model);
FirstLaunchSnapshot makeFirstLaunchSnapshot(CompanionAppModel& model);
// Bound to the model weakly: an action after the model is gone does nothing.
FirstLaunchActions makeFirstLaunchActions(const std::shared_ptr<CompanionAppModel>& model);

}  // namespace tandrel::app
