/*
 * Answers display, geometry and focus queries from values a test has set, all guarded by one
 * mutex. Setting new values notifies nobody: a test changes the monitors first and then calls
 * announceChange, so that a handler which queries again sees the new state.
 */
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "capture/display_source.h"

namespace tandrel::testing {

// Scripted monitors and focus; `announceChange` calls the handler on the
// caller's thread.
class FakeDisplaySource final : public capture::DisplaySource {
 public:
  struct Monitor {
    capture::CaptureDisplayDescriptor descriptor;
    capture::RootRectangle geometry;
  };

  // DisplaySource interface.
  base::Expected<std::vector<capture::CaptureDisplayDescriptor>, std::string> displays() override {
    std::lock_guard lock(mutex_);
    // A non-empty failure text makes this query fail until it is set back to empty; geometry and
    // focus queries do not look at it.
    if (!failure_.empty()) return base::unexpected(failure_);
    std::vector<capture::CaptureDisplayDescriptor> result;
    for (const auto& monitor : monitors_) result.push_back(monitor.descriptor);
    return result;
  }
  std::optional<capture::RootRectangle> rootGeometry(std::uint32_t displayID) override {
    std::lock_guard lock(mutex_);
    for (const auto& monitor : monitors_) {
      // With duplicate ids the first monitor in the list wins; an unknown id gives nullopt.
      if (monitor.descriptor.id == displayID) return monitor.geometry;
    }
    return std::nullopt;
  }
  std::optional<capture::RootRectangle> focusedWindowFrame() override {
    std::lock_guard lock(mutex_);
    return focusedWindow_;
  }
  void setChangeHandler(ChangeHandler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }

  // Scripting.
  void setMonitors(std::vector<Monitor> monitors) {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
  }
  void setFailure(std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }
  void setFocusedWindow(std::optional<capture::RootRectangle> frame) {
    std::lock_guard lock(mutex_);
    focusedWindow_ = frame;
  }
  void announceChange() {
    ChangeHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock and called after it is released: the mutex is not recursive, so a
      // handler that calls displays() would otherwise deadlock.
      handler = handler_;
    }
    if (handler) handler();
  }

 private:
  std::mutex mutex_;
  std::vector<Monitor> monitors_;
  std::string failure_;
  std::optional<capture::RootRectangle> focusedWindow_;
  ChangeHandler handler_;
};

}  // namespace tandrel::testing
