/*
 * Writes log lines for refused connections so that a busy peer costs one full line and one summary
 * per window. record() either opens a window for a host and writes the line, or only counts it in
 * the window already open. One delayed task, set for the earliest window end, writes the summaries
 * that are due and schedules itself again while windows remain. The destructor writes what is
 * still counted.
 */
#include "network/connection_refusal_log.h"

#include <algorithm>

namespace tandrel::network {
namespace {

// Key of the shared window, kept in the same map as the hosts, so the map can hold kMaximumPeers +
// 1 entries.
constexpr std::string_view kOtherPeers = "other peers";

void write(const base::Logger& logger, base::LogLevel level, std::string_view message) {
  switch (level) {
    case base::LogLevel::debug: logger.debug(message); return;
    case base::LogLevel::info: logger.info(message); return;
    case base::LogLevel::notice: logger.notice(message); return;
    case base::LogLevel::error: logger.error(message); return;
    case base::LogLevel::fault: logger.fault(message); return;
  }
}

// The port is left out, so a peer that connects from a new port each time still falls into one
// window.
std::string peerHost(const NetworkEndpoint& endpoint) { return base::printable(endpoint.host, 80); }

}  // namespace

std::string describePeer(const NetworkEndpoint& endpoint) {
  const std::string host = peerHost(endpoint);
  if (!endpoint.isHostPort()) return host;
  // A colon in the host means IPv6 text, which needs brackets to keep the port apart from the
  // address.
  const bool bracketed = host.find(':') != std::string::npos;
  return (bracketed ? "[" + host + "]" : host) + ":" + std::to_string(endpoint.port);
}

ConnectionRefusalLog::ConnectionRefusalLog(base::Executor& executor, const base::Clock& clock, base::Logger logger)
    : executor_(executor), clock_(clock), logger_(logger) {}

ConnectionRefusalLog::~ConnectionRefusalLog() {
  flushTask_.cancel();
  flush();
}

void ConnectionRefusalLog::record(base::LogLevel level, const NetworkEndpoint& peer, std::string_view what) {
  const auto now = clock_.continuousNow();
  std::string host = peerHost(peer);
  auto found = windows_.find(host);
  // With the map full, an unknown host is counted in the shared window if that one is open.
  if (found == windows_.end() && windows_.size() >= kMaximumPeers) found = windows_.find(kOtherPeers);
  if (found != windows_.end() && now < found->second.endsAt) {
    Window& window = found->second;
    ++window.counted;
    window.level = std::max(window.level, level);
    // The summary puts its own period after the joined reasons, so "limit reached." is counted as
    // "limit reached".
    if (what.ends_with('.')) what.remove_suffix(1);
    ++window.reasons[std::string(what)];
    return;
  }
  // The window has ended but the flush task has not run yet; its summary goes out before the new
  // line to keep the log in order.
  if (found != windows_.end()) {
    writeSummary(found->first, found->second);
    windows_.erase(found);
  }
  write(logger_, level, "Connection from " + describePeer(peer) + " " + std::string(what));
  if (windows_.size() >= kMaximumPeers) host = std::string(kOtherPeers);
  // The count starts at 0 because the first line is already written; a window without further
  // lines gives no summary.
  windows_[host] = Window{now + kWindow, level, 0, {}};
  // A task already scheduled is due no later than this new window's end, and flushEnded() then
  // schedules the next.
  if (!flushTask_.isScheduled()) scheduleFlush();
}

void ConnectionRefusalLog::flush() {
  for (const auto& [host, window] : windows_) writeSummary(host, window);
  windows_.clear();
}

void ConnectionRefusalLog::writeSummary(const std::string& host, const Window& window) const {
  if (window.counted == 0) return;
  std::string reasons;
  for (const auto& [what, count] : window.reasons) {
    if (!reasons.empty()) reasons += "; ";
    reasons += std::to_string(count) + " " + what;
  }
  write(logger_, window.level,
        std::to_string(window.counted) + " more connection" + (window.counted == 1 ? "" : "s") + " from " + host +
            " within " + std::to_string(kWindow.count()) + " s: " + reasons + ".");
}

void ConnectionRefusalLog::flushEnded() {
  const auto now = clock_.continuousNow();
  for (auto it = windows_.begin(); it != windows_.end();) {
    if (now >= it->second.endsAt) {
      writeSummary(it->first, it->second);
      it = windows_.erase(it);
    } else {
      ++it;
    }
  }
  if (!windows_.empty()) scheduleFlush();
}

void ConnectionRefusalLog::scheduleFlush() {
  // Needs at least one window; both callers make sure of that.
  auto earliest = windows_.begin()->second.endsAt;
  for (const auto& [host, window] : windows_) earliest = std::min(earliest, window.endsAt);
  // A window may have ended already, which would make the delay negative.
  const auto delay = std::max(earliest - clock_.continuousNow(), base::Clock::Duration::zero());
  // Cancelled by the destructor on this executor, so `this` is alive here.
  flushTask_ = executor_.postAfterContinuous(delay, [this] { flushEnded(); });
}

}  // namespace tandrel::network
