/*
 * Swaps a collecting sink into the log on construction and puts the replaced one back on
 * destruction. The sink filters by category as lines arrive, and the queries work on a copy taken
 * under its mutex. Captures that overlap must end in reverse order of creation, since each
 * restores whatever sink it found.
 */
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"

namespace tandrel::testing {

// Collects the log lines of one category while it is installed; restores
// the previous sink when destroyed. Safe from any thread.
class CapturedCategoryLog {
 public:
  struct Line {
    base::LogLevel level;
    std::string message;
    bool operator==(const Line&) const = default;
  };

  // sink_ is declared before previous_, so it already exists when setLogSink installs it and hands
  // back the sink it replaces.
  explicit CapturedCategoryLog(std::string category)
      : sink_(std::make_shared<Sink>(std::move(category))), previous_(base::setLogSink(sink_)) {}
  // A copy would put the previous sink back a second time, at the end of its own life.
  CapturedCategoryLog(const CapturedCategoryLog&) = delete;
  CapturedCategoryLog& operator=(const CapturedCategoryLog&) = delete;
  ~CapturedCategoryLog() { base::setLogSink(previous_); }

  std::vector<Line> lines() const { return sink_->lines(); }
  // Matches the whole message, not a part of it.
  bool contains(base::LogLevel level, std::string_view message) const {
    for (const auto& line : lines()) {
      if (line.level == level && line.message == message) return true;
    }
    return false;
  }
  // Counts whole-message matches at any level.
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& line : lines()) n += line.message == message ? 1 : 0;
    return n;
  }
  void clear() { sink_->clear(); }

 private:
  class Sink final : public base::LogSink {
   public:
    explicit Sink(std::string category) : category_(std::move(category)) {}
    void write(base::LogLevel level, std::string_view category, std::string_view message) override {
      std::lock_guard guard(mutex_);
      if (category == category_) lines_.push_back({level, std::string(message)});
    }
    std::vector<Line> lines() const {
      std::lock_guard guard(mutex_);
      return lines_;
    }
    void clear() {
      std::lock_guard guard(mutex_);
      lines_.clear();
    }

   private:
    const std::string category_;
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<base::LogSink> previous_;
};

}  // namespace tandrel::testing
