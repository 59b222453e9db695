/*
 * Reads both permissions from the backend, publishes them and finds out whether a new process
 * would get a screen capture grant this one lacks. refresh does the direct check, and
 * refreshProbingRelaunch adds a probe on a separate thread whose answer returns through
 * finishProbe. The probe thread touches no member, so `probing_` and `probeWaiters_` stay on the
 * main executor and need no lock.
 */
#include "app/companion_permission_monitor.h"

#include <utility>

#include "base/expected_blocking.h"

namespace tandrel::app {
namespace {

CompanionPermissionState stateOf(bool granted) {
  return granted ? CompanionPermissionState::granted : CompanionPermissionState::required;
}

}  // namespace

std::shared_ptr<CompanionPermissionMonitor> CompanionPermissionMonitor::create(
    base::Executor& mainExecutor, std::shared_ptr<CompanionPermissionBackend> backend, const base::Clock& clock) {
  // The constructor is private, which rules out make_shared. Shared ownership is required, because
  // the probe relies on weak_from_this.
  return std::shared_ptr<CompanionPermissionMonitor>(
      new CompanionPermissionMonitor(mainExecutor, std::move(backend), clock));
}

CompanionPermissionMonitor::CompanionPermissionMonitor(base::Executor& mainExecutor,
                                                       std::shared_ptr<CompanionPermissionBackend> backend,
                                                       const base::Clock& clock)
    : main_(mainExecutor), backend_(std::move(backend)), clock_(clock) {}

CompanionPermissionMonitor::~CompanionPermissionMonitor() {
  // Destroying a std::thread that is still joinable would terminate the process.
  if (probeThread_.joinable()) probeThread_.join();
}

void CompanionPermissionMonitor::refresh() {
  CompanionPermissionSnapshot next;
  // Each blocker is read right after its check, which it describes.
  next.screenRecording = stateOf(backend_->screenCaptureAccessGranted());
  if (next.screenRecording == CompanionPermissionState::required) {
    next.screenRecordingBlocker = backend_->screenCaptureBlocker();
  }
  next.accessibility = stateOf(backend_->accessibilityTrusted());
  if (next.accessibility == CompanionPermissionState::required) {
    next.accessibilityBlocker = backend_->accessibilityBlocker();
  }
  // Stamped before publishing, so a refreshIfOlderThan call made from a notification already
  // counts this check.
  refreshedAt_ = clock_.continuousNow();
  // The windows rebuild on each notification, and the passes refresh every
  // second.
  snapshot_.change(next);
  // A still missing grant leaves the flag as the last probe set it, until a new answer arrives.
  if (next.screenRecording == CompanionPermissionState::granted) screenRecordingAwaitsRelaunch_.change(false);
}

void CompanionPermissionMonitor::refreshIfOlderThan(base::Clock::Duration age) {
  // An age of zero is never undercut, so it refreshes every time, as does the first call.
  if (refreshedAt_ && clock_.continuousNow() - *refreshedAt_ < age) return;
  refresh();
}

void CompanionPermissionMonitor::refreshProbingRelaunch(std::function<void()> done,
                                                        base::Clock::Duration reuseYoungerThan) {
  refreshIfOlderThan(reuseYoungerThan);
  if (snapshot_->screenRecording == CompanionPermissionState::granted) {
    if (done) done();
    return;
  }
  // Queued before the `probing_` check, so a caller that joins a running probe is also told. An
  // empty `done` is left out because calling it would throw.
  if (done) probeWaiters_.push_back(std::move(done));
  if (probing_) return;
  probing_ = true;
  // The last probe has posted its answer before `probing_` went back to
  // false, so this join does not wait.
  if (probeThread_.joinable()) probeThread_.join();
  std::weak_ptr<CompanionPermissionMonitor> weak = weak_from_this();
  // The thread shares ownership of the backend but holds the monitor only weakly. The weak pointer
  // is locked on the main executor, so the probe thread can never drop the last reference and end
  // up joining itself.
  probeThread_ = std::thread([weak, backend = backend_, &main = main_] {
    const bool granted = backend->screenRecordingGrantedToNewProcess();
    main.post([weak, granted] {
      if (auto self = weak.lock()) self->finishProbe(granted);
    });
  });
}

void CompanionPermissionMonitor::finishProbe(bool grantedToNewProcess) {
  probing_ = false;
  // A refresh during the probe may have found the grant in this process, and then no relaunch is
  // needed whatever the probe says.
  screenRecordingAwaitsRelaunch_.set(grantedToNewProcess &&
                                     snapshot_->screenRecording == CompanionPermissionState::required);
  // The list is emptied first, so a waiter that calls refreshProbingRelaunch again queues for a
  // new probe instead of changing the list being walked.
  auto waiters = std::exchange(probeWaiters_, {});
  for (auto& waiter : waiters) waiter();
}

void CompanionPermissionMonitor::refreshRelaunchState() {
  refresh();
  // If the grant is there, refresh has already cleared the flag.
  if (snapshot_->screenRecording != CompanionPermissionState::required) return;
  const bool granted = base::expectingBlocking([this] { return backend_->screenRecordingGrantedToNewProcess(); });
  screenRecordingAwaitsRelaunch_.set(granted);
}

network::CompanionPermissionSnapshot CompanionPermissionMonitor::listenerSnapshot() const {
  return {snapshot_->screenRecording == CompanionPermissionState::granted,
          snapshot_->accessibility == CompanionPermissionState::granted};
}

}  // namespace tandrel::app
