#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tandrel::base {

enum class LogLevel { debug, info, notice, error, fault };

// Where log records go. The app installs the journal sink; the default
// writes to stderr.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(LogLevel level, std::string_view category, std::string_view message) = 0;
};

// Replaces the process-wide sink; returns the previous one.
std::shared_ptr<LogSink> setLogSink(std::shared_ptr<LogSink> sink);

inline constexpr std::string_view kLogSubsystem = "com.quillfen.tandrel.companion";

// A logger for one component category ("listener", "secure-runtime", ...).
// Never pass secrets; values are logged as given.
class Logger {
 public:
  explicit constexpr Logger(std::string_view category) : category_(category) {}

  void debug(std::string_view message) const { write(LogLevel::debug, message); }
  void info(std::string_view message) const { write(LogLevel::info, message); }
  void notice(std::string_view message) const { write(LogLevel::notice, message); }
  void error(std::string_view message) const { write(LogLevel::error, message); }
  void fault(std::string_view message) const { write(LogLevel::fault, message); }

  std::string_view category() const { return category_; }

 private:
  void write(LogLevel level, std::string_view message) const;
  std::string_view category_;
};

// Makes untrusted text safe to log on one line: control characters and
// invalid UTF-8 become escapes, and it is cut at `limit` bytes.
std::string printable(std::string_view text, std::size_t limit = 256);

}  // namespace tandrel::base
