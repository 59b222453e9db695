#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/executor.h"
#include "base/expected.h"
#include "platform/logind/logind_client.h"

namespace tandrel::platform {

// The two moments the app checks its service again, from logind on the
// system bus: the machine woke up (PrepareForSleep(false)) and our login
// session became active (its Active property turning true). Watches on a
// thread of its own; the handlers run on `main`.
class LogindWorkspaceWatcher {
 public:
  struct Handlers {
    std::function<void()> didWake;
    std::function<void()> sessionDidBecomeActive;
  };

  // Returns once both matches are installed (the session's only when the
  // session is found); fails when the bus cannot be reached. `main` must
  // outlive the watcher.
  static base::Expected<std::unique_ptr<LogindWorkspaceWatcher>, std::string> start(LogindOptions options,
                                                                                  base::Executor& main,
                                                                                  Handlers handlers);
  LogindWorkspaceWatcher(const LogindWorkspaceWatcher&) = delete;
  LogindWorkspaceWatcher& operator=(const LogindWorkspaceWatcher&) = delete;
  // Stops the thread; no handler is posted after it returns.
  ~LogindWorkspaceWatcher();

 private:
  struct Loop;
  explicit LogindWorkspaceWatcher(std::shared_ptr<Loop> loop) : loop_(std::move(loop)) {}
  std::shared_ptr<Loop> loop_;
};

}  // namespace tandrel::platform
