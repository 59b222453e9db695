/*
 * Puts permission states, panes and blockers into words, and answers the two requests about a
 * settings application with a log line. The text functions depend on their arguments alone, while
 * each settings function keeps a process-wide flag.
 */
#include "app/companion_permission_snapshot.h"

#include <atomic>

#include "base/log.h"

namespace tandrel::app {

std::string_view rawValue(CompanionPermissionState state) {
  return state == CompanionPermissionState::granted ? "granted" : "required";
}

std::string_view rawValue(CompanionPrivacyPane pane) {
  return pane == CompanionPrivacyPane::screenRecording ? "screenRecording" : "accessibility";
}

std::string permissionBlockerLine(CompanionPrivacyPane pane, CompanionPermissionBlocker blocker) {
  // The blocker is not looked at here, so every one gives the same advice for screen recording.
  if (pane == CompanionPrivacyPane::screenRecording) {
    return "Screen sharing needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D).";
  }
  if (blocker == CompanionPermissionBlocker::noXTest) {
    return "Input needs the XTEST extension, which this X server does not offer.";
  }
  // Shared by waylandSession and noXDisplay, which a different session can cure.
  return "Input needs an X11 session: log out and choose one on the login screen (often \u201CXorg\u201D).";
}

void openInSystemSettings(CompanionPrivacyPane pane) {
  static std::atomic<bool> logged{false};
  // exchange returns the old value, so just one of several concurrent callers logs, and the line
  // names only the pane asked for first.
  if (logged.exchange(true)) return;
  base::Logger("permissions")
      .info("The desktop has no privacy settings pane to open (asked for " + std::string(rawValue(pane)) +
            "); on X11 both permissions follow from the display and its XTest extension");
}

void terminateSystemSettings() {
  // A separate flag, so opening and closing each get their own line.
  static std::atomic<bool> logged{false};
  if (logged.exchange(true)) return;
  base::Logger("permissions").info("The desktop has no settings application to close after the permission steps");
}

}  // namespace tandrel::app
