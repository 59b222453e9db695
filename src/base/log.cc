/*
 * Routes log records to one process-wide sink. Logger::write copies the shared pointer under the
 * mutex but calls the sink outside it, so a slow sink doesn't hold up setLogSink, and a replaced
 * one lives until its running calls end. A sink can therefore be called from several threads at
 * once.
 */
#include "base/log.h"
#include "base/log_line.h"

#include <cstdio>
#include <mutex>

namespace tandrel::base {
namespace {

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    case LogLevel::fault: return "fault";
  }
  return "?";
}

class StderrSink final : public LogSink {
 public:
  void write(LogLevel level, std::string_view category, std::string_view message) override {
    const std::string line = formatLogLine(level, category, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// Function-local statics are built on first use, so logging already works during static
// initialization.
std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<LogSink>& currentSink() {
  static std::shared_ptr<LogSink> sink = std::make_shared<StderrSink>();
  return sink;
}

}  // namespace

std::string formatLogLine(LogLevel level, std::string_view category, std::string_view message) {
  std::string line = "[";
  line += levelName(level);
  line += "] ";
  line += category;
  line += ": ";
  line += message;
  line += '\n';
  return line;
}

std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink) {
  std::lock_guard lock(sinkMutex());
  auto previous = std::move(currentSink());
  // Null restores the stderr default, so the current sink is never null and Logger::write needs no
  // check.
  currentSink() = sink ? std::move(sink) : std::make_shared<StderrSink>();
  return previous;
}

void Logger::write(LogLevel level, std::string_view message) const {
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lock(sinkMutex());
    sink = currentSink();
  }
  sink->write(level, category_, message);
}

std::string printable(std::string_view text, std::size_t limit) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  // The limit is tested on the output before each input byte, so an escape is never split: with
  // limit 5, abc and a newline give the seven bytes abc\x0a.
  for (; i < text.size() && out.size() < limit; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // The backslash is escaped too, as \x5c, so a literal \x0a in the input can't pass for an
    // escaped newline.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\x";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    }
  }
  // Only text that was actually cut says so.
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace tandrel::base
