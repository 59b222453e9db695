#pragma once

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
  // Asks the user to allow screen capture where the desktop has a prompt
  // for it; X11 has none, so by default nothing happens. Main thread.
  virtual void requestScreenCaptureAccess() {}
};

}  // namespace tandrel::app
