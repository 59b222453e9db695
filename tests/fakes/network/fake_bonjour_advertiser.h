/*
 * Keeps the service advertised now, a history of every service set and a count of withdrawals,
 * without touching the network. It takes no lock.
 */
#pragma once

#include <optional>
#include <vector>

#include "network/bonjour_advertiser.h"

namespace tandrel::testing {

// Records what the listener advertises; the status handler is kept but
// driven only by the test.
class FakeBonjourAdvertiser final : public network::BonjourAdvertiser {
 public:
  void setService(network::BonjourService service) override {
    // Copied first, because the next line moves the service into the history.
    current_ = service;
    setCalls_.push_back(std::move(service));
  }
  // Counts even when nothing is advertised, and leaves the history of set services alone.
  void withdraw() override {
    current_.reset();
    ++withdrawCount_;
  }
  void setStatusHandler(StatusHandler handler) override { handler_ = std::move(handler); }

  const std::optional<network::BonjourService>& current() const { return current_; }
  const std::vector<network::BonjourService>& setCalls() const { return setCalls_; }
  int withdrawCount() const { return withdrawCount_; }

 private:
  std::optional<network::BonjourService> current_;
  std::vector<network::BonjourService> setCalls_;
  int withdrawCount_ = 0;
  StatusHandler handler_;
};

}  // namespace tandrel::testing
