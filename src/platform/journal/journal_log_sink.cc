/*
 * Sends log messages to the systemd journal as structured fields. The sink is created only if the
 * journal's socket is writable; otherwise the installer leaves the current sink in place and logs
 * a note through it.
 */
#include "platform/journal/journal_log_sink.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

#include <systemd/sd-journal.h>

namespace tandrel::platform {
namespace {

constexpr const char* kJournalSocket = "/run/systemd/journal/socket";

int priorityOf(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::debug: return LOG_DEBUG;
    case base::LogLevel::info: return LOG_INFO;
    case base::LogLevel::notice: return LOG_NOTICE;
    case base::LogLevel::error: return LOG_ERR;
    case base::LogLevel::fault: return LOG_CRIT;
  }
  // Reached only by a value outside the cases above, which is still logged, as a notice.
  return LOG_NOTICE;
}

class JournalLogSink final : public base::LogSink {
 public:
  void write(base::LogLevel level, std::string_view category, std::string_view message) override {
    // The fields are passed with explicit lengths, so no text from a peer can
    // act as a format string or run into a neighbouring field.
    std::string messageField = "MESSAGE=" + std::string(message);
    // The journal expects the syslog number as decimal text, so a fault becomes "PRIORITY=2".
    std::string priorityField = "PRIORITY=" + std::to_string(priorityOf(level));
    std::string identifierField = "SYSLOG_IDENTIFIER=" + std::string(base::kLogSubsystem);
    std::string subsystemField = "TANDREL_SUBSYSTEM=" + std::string(base::kLogSubsystem);
    std::string categoryField = "TANDREL_CATEGORY=" + std::string(category);
    // The entries point into the strings above without copying, so those must stay alive and
    // unchanged until the send returns.
    iovec fields[] = {
        {messageField.data(), messageField.size()},
        {priorityField.data(), priorityField.size()},
        {identifierField.data(), identifierField.size()},
        {subsystemField.data(), subsystemField.size()},
        {categoryField.data(), categoryField.size()},
    };
    sd_journal_sendv(fields, static_cast<int>(std::size(fields)));
  }
};

}  // namespace

std::shared_ptr<base::LogSink> makeJournalLogSink() {
  // The null result is what tells the installer below to keep the existing sink.
  if (access(kJournalSocket, W_OK) != 0) return nullptr;
  return std::make_shared<JournalLogSink>();
}

void installJournalLogSinkIfAvailable() {
  if (auto sink = makeJournalLogSink()) {
    base::setLogSink(std::move(sink));
  } else {
    base::Logger("bootstrap").info("No system journal; logging to standard error.");
  }
}

}  // namespace tandrel::platform
