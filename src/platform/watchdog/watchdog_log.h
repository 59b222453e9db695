#pragma once

#include <memory>
#include <string>

#include "base/log.h"

namespace tandrel::platform::watchdog {

// The watchdog thread's log, which never waits on anything the main thread
// may hold (the process logger's stdio path takes a lock): the journal when
// there is one, else standard error through a duplicate of descriptor 2, in
// the log's line format, where a line that does not fit at once is dropped.
class WatchdogLog {
 public:
  WatchdogLog();
  WatchdogLog(const WatchdogLog&) = delete;
  WatchdogLog& operator=(const WatchdogLog&) = delete;
  ~WatchdogLog();

  void write(base::LogLevel level, const std::string& message);

 private:
  std::shared_ptr<base::LogSink> journal_;
  int stderr_ = -1;  // a duplicate of descriptor 2
};

}  // namespace tandrel::platform::watchdog
