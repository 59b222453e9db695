/*
 * Replaces the two things a wake relay needs from the network: a way to send datagrams and the
 * list of attached subnets. The sender keeps each datagram with its destination for the test to
 * inspect, and the interface source returns a list fixed at construction.
 */
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/companion_wake_datagram_sending.h"
#include "runtime/companion_wake_destination_policy.h"

namespace tandrel::testing {

// Records every datagram instead of sending it; fails with `failure` when set.
class FakeWakeDatagramSender final : public runtime::CompanionWakeDatagramSending {
 public:
  struct Datagram {
    base::Bytes bytes;
    std::string address;
    std::uint16_t port = 0;
  };

  std::optional<runtime::CompanionWakeRelayError> send(const base::Bytes& bytes, const std::string& address,
                                                       std::uint16_t port) override {
    std::lock_guard lock(mutex_);
    // Checked before recording, so a failed send is absent from sent(). The failure stays in force
    // for later sends until the test resets it.
    if (failure) return failure;
    sent_.push_back({bytes, address, port});
    return std::nullopt;
  }
  std::vector<Datagram> sent() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::optional<runtime::CompanionWakeRelayError> failure;

 private:
  mutable std::mutex mutex_;
  std::vector<Datagram> sent_;
};

// The interfaces the test says are up.
class FakeWakeInterfaceSource final : public runtime::CompanionWakeInterfaceSource {
 public:
  explicit FakeWakeInterfaceSource(std::vector<runtime::AttachedIPv4Subnet> subnets = {})
      : subnets_(std::move(subnets)) {}
  // Returns a copy, so a caller may alter its list without changing later answers.
  std::vector<runtime::AttachedIPv4Subnet> attachedIPv4Subnets() override { return subnets_; }

 private:
  std::vector<runtime::AttachedIPv4Subnet> subnets_;
};

}  // namespace tandrel::testing
