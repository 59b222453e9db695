#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companion_permission_snapshot.h"
#include "ui/core/companion_status_line_policy.h"

namespace tandrel::ui {

// The canonical (NFC) form of UTF-8 text; the platform supplies it.
using CanonicalText = std::function<std::string(std::string_view)>;

// Everything the tray window draws, reduced to one comparable value.
struct CompanionMenuSnapshot {
  using Date = std::chrono::system_clock::time_point;

  struct Device {
    std::string id;  // the paired device's fingerprint
    std::string name;
    Date pairedAt;
    bool operator==(const Device&) const = default;
  };

  struct PairingCode {
    std::string code;
    Date expiresAt;
    bool operator==(const PairingCode&) const = default;
  };

  struct DeviceList {
    std::vector<Device> devices;
    int moreDeviceCount = 0;
    bool operator==(const DeviceList&) const = default;
  };

  static constexpr std::size_t kListedDevices = 5;

  CompanionStatusLinePolicy::Status status = CompanionStatusLinePolicy::Status::plain(
      CompanionStatusLinePolicy::Status::Kind::starting);
  bool showsTailscaleNotice = false;
  bool showsLocalNetworkNotice = false;
  std::vector<std::string> errorMessages;
  bool showsLocalTestNotice = false;
  app::CompanionPermissionState screenRecording = app::CompanionPermissionState::required;
  app::CompanionPermissionState accessibility = app::CompanionPermissionState::required;
  std::vector<Device> devices;
  int moreDeviceCount = 0;
  std::optional<PairingCode> pairingCode;
  bool canBeginPairing = false;
  bool isListenerEnabled = false;
  bool opensAtLogin = false;
  bool openAtLoginAwaitsApproval = false;
  bool canCheckForUpdates = false;
  bool isUpdaterConfigured = false;
  bool hasUpdateFeedAddress = false;  // the bundle information names a feed

  bool operator==(const CompanionMenuSnapshot&) const = default;

  bool permissionsGranted() const {
    return screenRecording == app::CompanionPermissionState::granted &&
           accessibility == app::CompanionPermissionState::granted;
  }

  // Adds the message, or the fallback when the message is absent or empty;
  // nothing without either, and no text twice.
  static void appendMessage(const std::optional<std::string>& message, const std::optional<std::string>& fallback,
                            std::vector<std::string>& to);

  // One device per name (NFC-equal names are one; a strictly later date
  // replaces), newest first, the first five listed and the rest counted.
  static DeviceList deviceList(const std::vector<Device>& from, const CanonicalText& canonical);

  // Newest first; equal dates by name in code-point order of the NFC form.
  static void sortDevices(std::vector<Device>& devices, const CanonicalText& canonical);
};

}  // namespace tandrel::ui
