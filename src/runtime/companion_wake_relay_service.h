#pragma once

#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/executor.h"
#include "protocol/companion_wake_relay_messages.h"
#include "runtime/companion_wake_datagram_sending.h"
#include "runtime/companion_wake_destination_policy.h"
#include "runtime/companion_wake_relay_allowlist.h"
#include "runtime/companion_wake_relay_session_lease.h"

namespace tandrel::runtime {

// What one relay request takes to the relay: the request, the session's
// allowlist as it was when the request arrived, and the session's lease.
struct CompanionWakeRelayAdmission {
  protocol::CompanionWakeRelayRequest request;
  CompanionWakeRelayAllowlist allowlist;
  std::shared_ptr<CompanionWakeRelaySessionLease> sessionLease;
};

// Sends wake packets, one relay at a time, on a queue of its own (socket
// calls and the interface list block). One per runtime.
class CompanionWakeRelayService : public std::enable_shared_from_this<CompanionWakeRelayService> {
 public:
  static constexpr std::size_t kMagicPacketSize = 102;
  // Runs on the relay's queue.
  using Completion = std::function<void(protocol::CompanionWakeRelayResponse)>;

  // All required.
  struct Dependencies {
    std::shared_ptr<base::Executor> queue;
    std::shared_ptr<CompanionWakeDatagramSending> datagramSender;
    std::shared_ptr<CompanionWakeInterfaceSource> interfaces;
  };

  static std::shared_ptr<CompanionWakeRelayService> create(Dependencies dependencies);

  // Safe from any thread; the completion always runs, once.
  void relay(CompanionWakeRelayAdmission admission, Completion completion);

  // Six 0xFF bytes, then the address sixteen times.
  static base::Bytes magicPacket(const WakeMACAddress& address);

 private:
  explicit CompanionWakeRelayService(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}
  protocol::CompanionWakeRelayResponse relayOnQueue(const CompanionWakeRelayAdmission& admission);

  const Dependencies dependencies_;
};

}  // namespace tandrel::runtime
