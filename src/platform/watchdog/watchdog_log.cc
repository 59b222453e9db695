#include "platform/watchdog/watchdog_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "base/log_line.h"
#include "platform/journal/journal_log_sink.h"

namespace tandrel::platform::watchdog {
namespace {

constexpr std::string_view kCategory = "watchdog";

}  // namespace

WatchdogLog::WatchdogLog() : journal_(makeJournalLogSink()) {
  if (journal_) return;
  // The same file description as every other line, so a file opened
  // without O_APPEND has one offset for all; its flags are the app's, hence
  // no O_NONBLOCK but a poll before each write.
  stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
}

WatchdogLog::~WatchdogLog() {
  if (stderr_ >= 0) ::close(stderr_);
}

void WatchdogLog::write(base::LogLevel level, const std::string& message) {
  if (journal_) {
    journal_->write(level, kCategory, message);
    return;
  }
  if (stderr_ < 0) return;
  pollfd ready{stderr_, POLLOUT, 0};
  if (::poll(&ready, 1, 0) != 1 || !(ready.revents & POLLOUT)) return;
  const std::string line = base::formatLogLine(level, kCategory, message);
  [[maybe_unused]] const ssize_t written = ::write(stderr_, line.data(), line.size());
}

}  // namespace tandrel::platform::watchdog
