#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "app/companion_main_thread_watchdog_configuration.h"
#include "app/companion_main_thread_watchdog_environment.h"
#include "app/main_thread_hang_detector.h"

namespace tandrel::app {

// Watches that the main thread keeps turning: a thread of its own posts a
// numbered probe every interval and, when the main thread stays silent long
// enough outside a debugger pause and announced blocking calls, writes a
// trace, relaunches the app and exits with status 70, at most once per
// relaunch window.
class CompanionMainThreadWatchdog {
 public:
  // What the watchdog thread and the main thread's probe answers share.
  class Shared {
   public:
    void answerProbe(std::uint64_t probe);  // on the main thread
    std::uint64_t answeredProbe() const;
    bool isStopped() const;
    void stop();

   private:
    mutable std::mutex mutex_;
    std::uint64_t answeredProbe_ = 0;  // guarded by mutex_
    bool isStopped_ = false;           // guarded by mutex_
  };

  CompanionMainThreadWatchdog(CompanionMainThreadWatchdogConfiguration configuration,
                              std::unique_ptr<CompanionMainThreadWatchdogEnvironment> environment,
                              std::shared_ptr<Shared> shared);
  CompanionMainThreadWatchdog(const CompanionMainThreadWatchdog&) = delete;
  CompanionMainThreadWatchdog& operator=(const CompanionMainThreadWatchdog&) = delete;
  ~CompanionMainThreadWatchdog();  // stops and joins

  // Starts the thread (once).
  void start();
  // The thread ends at its next check, within one probe interval.
  void stop();

  // The watchdog's loop; the thread runs it, tests call it directly.
  void run();

  const std::shared_ptr<Shared>& shared() const { return shared_; }

  static constexpr int kRelaunchExitStatus = 70;
  // Thread names hold 15 characters here.
  static constexpr const char* kThreadName = "tandrel-watchdg";

 private:
  bool waitForLateAnswer(std::uint64_t probe, double grace);
  // Whether the silence turned out to be an expected wait.
  bool handleHang(std::uint64_t probe, std::uint64_t epochAtDetection, double silence);

  const CompanionMainThreadWatchdogConfiguration configuration_;
  const std::unique_ptr<CompanionMainThreadWatchdogEnvironment> environment_;
  const std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace tandrel::app
