#pragma once

#include <optional>

#include "app/companion_permission_snapshot.h"

namespace tandrel::app {

// The platform's answers behind the permission monitor. None of them prompts.
class CompanionPermissionBackend {
 public:
  virtual ~CompanionPermissionBackend() = default;

  // Whether this process may capture the screen. Bounded; main thread.
  virtual bool screenCaptureAccessGranted() = 0;
  // Whether this process may post input events. Bounded; main thread.
  virtual bool accessibilityTrusted() = 0;
  // Whether a process started now would be granted screen capture. Blocks for
  // a child process's lifetime (bounded); any thread.
  virtual bool screenRecordingGrantedToNewProcess() = 0;
  // What blocks screen capture or input in this session, as the last call of
  // the check just above found it; none while a grant could still come (by
  // default). Main thread.
  virtual std::optional<CompanionPermissionBlocker> screenCaptureBlocker() { return std::nullopt; }
  virtual std::optional<CompanionPermissionBlocker> accessibilityBlocker() { return std::nullopt; }
  // Asks the user to allow screen capture where the desktop has a prompt
  // for it; X11 has none, so by default nothing happens. Main thread.
  virtual void requestScreenCaptureAccess() {}
};

}  // namespace tandrel::app
