#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/executor.h"
#include "base/published.h"
#include "capture/screen_capture_pipeline_state.h"

namespace tandrel::app {

// Gives memory back once work has ended: the stream stopped or the last
// connection closed, and neither started again for kSettleDelay. The delay
// outlasts the engines, which close their sessions on their own queues
// after the stop and free their frames only then, and it spares a stream
// restarted at a new size or a device that reconnects at once. The allocator keeps what a stream or a storm of clipboard texts
// freed; only this hands it back. `release` runs on `background`, never on
// the main executor.
//
// Main executor only, like the values it watches; must not outlive them.
class CompanionMemoryReturn {
 public:
  static constexpr base::Executor::Duration kSettleDelay = std::chrono::seconds(10);

  CompanionMemoryReturn(base::Executor& main, base::Executor& background, std::function<void()> release);
  CompanionMemoryReturn(const CompanionMemoryReturn&) = delete;
  CompanionMemoryReturn& operator=(const CompanionMemoryReturn&) = delete;
  ~CompanionMemoryReturn();

  void watchConnections(const base::Published<std::int64_t>& activeConnectionCount);
  void watchCapture(const base::Published<capture::ScreenCapturePipelineState>& state);

 private:
  // One kind of work going from busy to idle or back.
  void workChanged(bool& busy, bool nowBusy);

  base::Executor& main_;
  base::Executor& background_;
  std::function<void()> release_;
  bool connected_ = false;
  bool capturing_ = false;
  base::DelayedTask settle_;
  std::vector<base::Subscription> subscriptions_;
};

}  // namespace tandrel::app
