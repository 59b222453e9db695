#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/companion_control_replies.h"
#include "app/companion_control_request.h"
#include "app/companion_control_transport.h"
#include "app/companion_launch_at_login_servicing.h"
#include "base/date.h"
#include "base/expected.h"

namespace tandrel::app {

// Every value the status command prints, gathered by the caller from a fresh
// configuration store, permission monitor, pairing store and login item.
struct CompanionStatusReport {
  std::string launchAtLogin;  // the login item's status text
  bool serviceEnabled = false;
  std::int64_t port = 0;
  std::vector<std::string> tailnetAddresses;  // in the resolver's order
  bool screenRecordingGranted = false;        // as this process sees it
  bool accessibilityGranted = false;
  std::int64_t pairedClientCount = 0;
  std::optional<std::string> version;                     // "unknown" when none
  std::optional<CompanionControlStatusReply> running;     // queryRunningStatus
  std::optional<base::Date> lastStreamStartedAt;
  std::optional<bool> screenSharingEnabled;
  std::optional<std::string> registrationError;  // the login item's registration failed
  bool enableAsked = false;

  // One object, keys sorted, every "/" written "\/".
  base::Expected<std::string, std::string> json() const;
  // 1 after a registration error, or when enabling was asked and the item
  // is not enabled now; else 0.
  int exitCode() const;
};

inline constexpr std::string_view kLaunchAtLoginEnabled = "Enabled";

// The running copy's status for the status command: its reply; a zero
// count when no copy runs; none when one may run but gives no readable
// answer.
std::optional<CompanionControlStatusReply> queryRunningStatus(
    const ControlRequestSending& send,
    const std::function<std::optional<bool>()>& detectRunningCompanion);

}  // namespace tandrel::app
