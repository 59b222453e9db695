#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

namespace tandrel::capture {

// Holds at most one keep-the-display-awake assertion. Creating and
// releasing happen under its lock, also when it is destroyed. Any thread.
class ScreenCaptureDisplaySleepAssertion {
 public:
  using Create = std::function<std::optional<std::uint32_t>()>;
  using Release = std::function<void(std::uint32_t)>;

  ScreenCaptureDisplaySleepAssertion(Create createAssertion, Release releaseAssertion);
  ScreenCaptureDisplaySleepAssertion(const ScreenCaptureDisplaySleepAssertion&) = delete;
  ScreenCaptureDisplaySleepAssertion& operator=(const ScreenCaptureDisplaySleepAssertion&) = delete;
  ~ScreenCaptureDisplaySleepAssertion();

  // Creates the assertion unless one is held; whether one is held now.
  bool acquire();
  void release();

 private:
  const Create createAssertion_;
  const Release releaseAssertion_;
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> assertionID_;  // guarded by mutex_
};

}  // namespace tandrel::capture
