/*
 * Turns two published values into busy flags and starts one shared timer when either kind of work
 * ends. Capture that stops while a device stays connected therefore still leads to a release. The
 * timer waits on the main executor and only then hands the callback to the background one.
 */
#include "app/companion_memory_return.h"

#include <utility>
#include <variant>

namespace tandrel::app {

CompanionMemoryReturn::CompanionMemoryReturn(base::Executor& main, base::Executor& background,
                                             std::function<void()> release)
    : main_(main), background_(background), release_(std::move(release)) {}

// The pending timer captures `this`, so it must not outlive the object.
CompanionMemoryReturn::~CompanionMemoryReturn() { settle_.cancel(); }

void CompanionMemoryReturn::watchConnections(const base::Published<std::int64_t>& activeConnectionCount) {
  subscriptions_.push_back(
      activeConnectionCount.subscribe([this](std::int64_t count) { workChanged(connected_, count > 0); }));
}

void CompanionMemoryReturn::watchCapture(const base::Published<capture::ScreenCapturePipelineState>& state) {
  subscriptions_.push_back(state.subscribe([this](const capture::ScreenCapturePipelineState& now) {
    // A failed capture holds no frames, like an idle one.
    const bool running = std::holds_alternative<capture::ScreenCapturePipelinePreparing>(now) ||
                         std::holds_alternative<capture::ScreenCapturePipelineCapturing>(now);
    workChanged(capturing_, running);
  }));
}

void CompanionMemoryReturn::workChanged(bool& busy, bool nowBusy) {
  // A count going from 2 to 1 is still busy and must not touch the timer.
  if (busy == nowBusy) return;
  busy = nowBusy;
  // Either kind of work changing drops the pending release, so a new end waits the full 10 s
  // again.
  settle_.cancel();
  if (nowBusy) return;
  settle_ = main_.postAfter(kSettleDelay, [this] { background_.post(release_); });
}

}  // namespace tandrel::app
