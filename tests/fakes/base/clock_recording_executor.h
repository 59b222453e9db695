#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "base/executor.h"

namespace tandrel::testing {

// Passes everything to another executor and notes which clock each delayed
// task asked for; virtual time counts both alike, so only this tells them apart.
class ClockRecordingExecutor final : public base::Executor {
 public:
  enum class Clock { plain, continuous };
  struct Request {
    Duration delay{};
    Clock clock = Clock::plain;
    bool operator==(const Request&) const = default;
  };

  explicit ClockRecordingExecutor(base::Executor& inner) : inner_(inner) {}

  void post(Work work) override { inner_.post(std::move(work)); }
  base::DelayedTask postAfter(Duration delay, Work work) override {
    record({delay, Clock::plain});
    return inner_.postAfter(delay, std::move(work));
  }
  base::DelayedTask postAfterContinuous(Duration delay, Work work) override {
    record({delay, Clock::continuous});
    return inner_.postAfterContinuous(delay, std::move(work));
  }
  bool isCurrent() const override { return inner_.isCurrent(); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void record(Request request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }

  base::Executor& inner_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace tandrel::testing
