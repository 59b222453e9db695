#pragma once

namespace tandrel::app {

// The updater itself: the only code that fetches, verifies and installs.
// Main thread.
class CompanionUpdateDriving {
 public:
  virtual ~CompanionUpdateDriving() = default;

  virtual bool canCheckForUpdates() const = 0;
  virtual bool automaticallyChecksForUpdates() const = 0;
  virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
  // Starts a check the user asked for.
  virtual void checkForUpdates() = 0;
};

}  // namespace tandrel::app
