#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/executor.h"
#include "base/log.h"
#include "network/network_endpoint.h"

namespace tandrel::network {

// "100.64.0.2:51000", "[fd7a:115c:a1e0::2]:51000": a peer as log lines name it.
std::string describePeer(const NetworkEndpoint& endpoint);

// Log lines for refused and failed connections that one peer cannot flood:
// a peer's first line in a window is written in full; later lines of that
// peer in the window are only counted, and one summary line per peer
// follows when its window ends. Runs on one executor (the listener's main
// executor); the executor and the clock must outlive it.
class ConnectionRefusalLog {
 public:
  static constexpr std::chrono::seconds kWindow{10};
  // Peers tracked at once; further peers share one summary.
  static constexpr std::size_t kMaximumPeers = 256;

  ConnectionRefusalLog(base::Executor& executor, const base::Clock& clock, base::Logger logger);
  ConnectionRefusalLog(const ConnectionRefusalLog&) = delete;
  ConnectionRefusalLog& operator=(const ConnectionRefusalLog&) = delete;
  ~ConnectionRefusalLog();

  // `what` completes "Connection from <peer> ...", e.g. "rejected:
  // concurrent connection limit reached."
  void record(base::LogLevel level, const NetworkEndpoint& peer, std::string_view what);
  // Writes the summaries of every open window now.
  void flush();

 private:
  struct Window {
    base::Clock::Duration endsAt{};
    base::LogLevel level = base::LogLevel::info;  // the highest level counted
    std::uint64_t counted = 0;
    std::map<std::string, std::uint64_t, std::less<>> reasons;
  };

  void writeSummary(const std::string& peerHost, const Window& window) const;
  void flushEnded();
  void scheduleFlush();

  base::Executor& executor_;
  const base::Clock& clock_;
  const base::Logger logger_;
  std::map<std::string, Window, std::less<>> windows_;  // by peer host
  base::DelayedTask flushTask_;
};

}  // namespace tandrel::network
