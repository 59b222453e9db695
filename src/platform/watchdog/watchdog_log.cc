#include "platform/watchdog/watchdog_log.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "platform/journal/journal_log_sink.h"

namespace tandrel::platform::watchdog {
namespace {

constexpr std::string_view kCategory = "watchdog";

}  // namespace

WatchdogLog::WatchdogLog() : journal_(makeJournalLogSink()) {
  if (journal_) return;
  // Reopening gives a file description of our own, so O_NONBLOCK does not
  // change the app's stderr; a socket cannot be reopened, so poll before
  // each write there.
  stderr_ = ::open("/proc/self/fd/2", O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC);
  if (stderr_ < 0) stderr_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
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
  const std::string line = std::string(base::kLogSubsystem) + " [" + std::string(kCategory) + "] " + message + "\n";
  [[maybe_unused]] const ssize_t written = ::write(stderr_, line.data(), line.size());
}

}  // namespace tandrel::platform::watchdog
