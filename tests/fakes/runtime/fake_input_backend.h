/*
 * Collects mouse, scroll, key and text events in one list, so a test can check their order across
 * kinds. Mouse, scroll and key posts share one recording step that takes a fail flag, while text
 * posts run on a countdown of their own. A refused post returns false and leaves no trace in the
 * list.
 */
#pragma once

#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/companion_input_backend.h"

namespace tandrel::testing {

// Records every posted event in order. A post fails while its kind is
// scripted to fail. Any thread.
class FakeInputBackend final : public runtime::CompanionInputBackend {
 public:
  using Posted = std::variant<runtime::CompanionMouseEvent, runtime::CompanionScrollEvent,
                              runtime::CompanionKeyboardEvent, runtime::CompanionUnicodeTextEvent>;

  // CompanionInputBackend interface.
  bool postMouse(const runtime::CompanionMouseEvent& event) override { return record(event, failMouse_); }
  // The remainder is left as the caller passed it; no part of a scroll is carried over here.
  bool postScroll(const runtime::CompanionScrollEvent& event, runtime::CompanionScrollRemainder&) override {
    return record(event, failScroll_);
  }
  bool postKey(const runtime::CompanionKeyboardEvent& event) override { return record(event, failKeys_); }
  bool postText(const runtime::CompanionUnicodeTextEvent& event) override {
    std::lock_guard lock(mutex_);
    // After failTextAfter(2) two posts succeed, taking the count from 2 to 0, and the third fails.
    // The count then stays at 0, so later posts fail too until it is set again. A negative count
    // passes both checks unchanged.
    if (failTextAfter_ == 0) return false;
    if (failTextAfter_ > 0) --failTextAfter_;
    posted_.push_back(event);
    return true;
  }
  double doubleClickInterval() override {
    std::lock_guard lock(mutex_);
    return doubleClickInterval_;
  }

  // Scripting.
  void setDoubleClickInterval(double seconds) {
    std::lock_guard lock(mutex_);
    doubleClickInterval_ = seconds;
  }
  void failMouse(bool fail) {
    std::lock_guard lock(mutex_);
    failMouse_ = fail;
  }
  void failKeys(bool fail) {
    std::lock_guard lock(mutex_);
    failKeys_ = fail;
  }
  // Text posts succeed `count` more times, then fail; -1: never fail.
  void failTextAfter(int count) {
    std::lock_guard lock(mutex_);
    failTextAfter_ = count;
  }

  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<Posted> takePosted() {
    std::lock_guard lock(mutex_);
    // Returns the list and empties it under one lock, so an event posted meanwhile lands either in
    // this result or in the next.
    return std::exchange(posted_, {});
  }

 private:
  template <class Event>
  bool record(const Event& event, bool fail) {
    std::lock_guard lock(mutex_);
    if (fail) return false;
    posted_.push_back(event);
    return true;
  }

  mutable std::mutex mutex_;
  std::vector<Posted> posted_;
  double doubleClickInterval_ = 0.5;
  bool failMouse_ = false;
  bool failScroll_ = false;
  bool failKeys_ = false;
  int failTextAfter_ = -1;
};

}  // namespace tandrel::testing
