/*
 * Builds the status command's JSON and exit code from values gathered beforehand, and asks a
 * running copy for its share of them. queryRunningStatus supplies the `running` value and should
 * be called before json(), which leaves out keys whose values are unknown.
 */
#include "app/companion_status_report.h"

#include "app/companion_pairing_qr_command.h"
#include "base/json.h"
#include "base/json_slash_escaping.h"

namespace tandrel::app {
namespace {

const char* permissionText(bool granted) { return granted ? "granted" : "required"; }

}  // namespace

base::Expected<std::string, std::string> CompanionStatusReport::json() const {
  base::Json object = base::Json::object();
  object["launchAtLogin"] = launchAtLogin;
  object["serviceEnabled"] = serviceEnabled;
  object["port"] = port;
  // The single address is the first in the resolver's order; the full list is written too, even
  // when empty.
  object["tailnetAddress"] = tailnetAddresses.empty() ? std::string("unavailable") : tailnetAddresses.front();
  object["tailnetAddresses"] = tailnetAddresses;
  object["screenRecording"] = permissionText(screenRecordingGranted);
  object["accessibility"] = permissionText(accessibilityGranted);
  object["pairedClientCount"] = pairedClientCount;
  object["version"] = version.value_or("unknown");
  object["capabilities"] = std::vector<std::string>{"pairing-qr", "self-restart"};
  // With no readable answer the count is left out, which keeps "unknown" distinct from zero. A
  // pending restart needs an explicit false from the running copy; an empty value does not count.
  if (running) {
    object["streamingClientCount"] = running->streamingClientCount;
    // This process may capture while the running copy may not: the grant
    // needs a relaunch of that copy.
    if (screenRecordingGranted && running->screenRecordingActive == false) object["restartPending"] = true;
  }
  if (lastStreamStartedAt) object["lastStreamStartedAt"] = base::internetDateTime(*lastStreamStartedAt);
  if (screenSharingEnabled) object["screenSharingEnabled"] = *screenSharingEnabled;
  if (registrationError) object["error"] = *registrationError;
  auto text = base::dumpJson(object);
  if (!text) return base::unexpected(text.error().message);
  // Escaping comes after serialization, since a backslash added earlier would itself be escaped.
  return base::escapeSlashes(*text);
}

int CompanionStatusReport::exitCode() const {
  if (registrationError) return 1;
  if (enableAsked && launchAtLogin != kLaunchAtLoginEnabled) return 1;
  return 0;
}

std::optional<CompanionControlStatusReply> queryRunningStatus(
    const ControlRequestSending& send,
    const std::function<std::optional<bool>()>& detectRunningCompanion) {
  auto answer = send(CompanionControlRequest::status, kControlExchangeTimeout);
  if (!answer) {
    // Detection is asked only when the port was not found. An empty result means it could not tell
    // and is not equal to false, so only a definite "not running" becomes a zero count.
    if (answer.error() == CompanionControlSendFailure::portNotFound && detectRunningCompanion() == false) {
      return CompanionControlStatusReply{0, std::nullopt};
    }
    return std::nullopt;
  }
  auto reply = CompanionControlStatusReply::decode(*answer);
  if (!reply) return std::nullopt;
  return *reply;
}

}  // namespace tandrel::app
