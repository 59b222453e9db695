// The watchdog of silent authenticated sessions: one loop per runtime, while
// sessions exist.

#include <vector>

#include "base/queue_check.h"
#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

constexpr std::string_view kStoppedAnsweringText = "The iPad stopped answering.";

}  // namespace

void CompanionServerRuntime::startLivenessMonitoring(base::Executor::Duration interval) {
  if (livenessTask_) return;
  scheduleLivenessTick(interval);
}

// The interval counts from the end of the previous tick.
void CompanionServerRuntime::scheduleLivenessTick(base::Executor::Duration interval) {
  livenessTask_ = main_.postAfter(interval, [weak = weak_from_this(), interval] {
    auto self = weak.lock();
    if (!self) return;
    if (self->sessions_.empty()) {
      self->livenessTask_.reset();
      return;
    }
    self->livenessTick(self->clock_.continuousNow());
    if (self->livenessTask_) self->scheduleLivenessTick(interval);
  });
}

void CompanionServerRuntime::livenessTick(CompanionLivenessMonitor::Instant now) {
  TANDREL_CHECK_ON_QUEUE(main_);
  std::vector<SessionPointer> registered;
  registered.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) registered.push_back(session);
  for (const auto& session : registered) {
    // A session an earlier step closed is left alone.
    if (!isCurrent(*session) || !session->isAuthenticated) continue;
    const CompanionLivenessMonitor::Due due = session->liveness.tick(now);
    switch (due.kind) {
      case CompanionLivenessMonitor::Due::Kind::nothing:
        break;
      case CompanionLivenessMonitor::Due::Kind::ping:
        send(protocol::CompanionSecureMessage::ping(due.pingValue), session);
        break;
      case CompanionLivenessMonitor::Due::Kind::failure:
        failSession(session, std::string(kStoppedAnsweringText));
        break;
    }
  }
}

}  // namespace tandrel::runtime
