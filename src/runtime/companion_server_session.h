#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/crypto.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "network/connection.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_inbound_channel.h"
#include "protocol/companion_secure_outbound_channel.h"
#include "runtime/companion_input_executor.h"
#include "runtime/companion_liveness_monitor.h"
#include "runtime/companion_session_stream_state.h"
#include "runtime/companion_wake_relay_allowlist.h"
#include "runtime/companion_wake_relay_session_lease.h"

namespace tandrel::runtime {

// Makes one new serial queue; each channel of each session gets its own.
using ChannelExecutorFactory = std::function<std::shared_ptr<base::Executor>()>;

// The runtime's state of one client connection, from hand-over to close.
// Owned by the runtime's session table; everything else refers to it by id
// or weakly. The fields below the channels belong to the runtime's main
// executor.
class CompanionServerSession {
 public:
  struct ChannelHandlers {
    protocol::CompanionSecureInboundChannel::MessageHandler message;
    // For a failure of either channel; runs on that channel's queue.
    std::function<void(const std::string& text)> failure;
  };

  CompanionServerSession(base::Uuid id, std::shared_ptr<network::Connection> connection,
                         const ChannelExecutorFactory& makeQueue, ChannelHandlers handlers,
                         CompanionLivenessMonitor::Instant now);
  CompanionServerSession(const CompanionServerSession&) = delete;
  CompanionServerSession& operator=(const CompanionServerSession&) = delete;
  // Resets the authentication and closes both channels.
  ~CompanionServerSession();

  // Back to unauthenticated: the key stays, the granted capabilities go.
  void resetAuthentication();

  // Fixed at construction; safe from any thread.
  const base::Uuid id;  // the listener's id of the connection
  const std::shared_ptr<network::Connection> connection;
  const std::shared_ptr<protocol::CompanionSecureInboundChannel> inbound;
  const std::shared_ptr<protocol::CompanionSecureOutboundChannel> outbound;

  // The pairing in progress on this connection.
  std::optional<protocol::CompanionPairingRequest> pendingPairingRequest;
  std::optional<base::Uuid> pendingInvitationID;
  bool hasReceivedBytes = false;
  bool hasReceivedInitialMessage = false;
  // Set by a successful authentication request, as the device sent it.
  std::optional<std::string> clientFingerprint;
  // Sending requires it.
  std::optional<base::crypto::Key32> sessionKey;
  // Set when sessionReady was accepted.
  bool isAuthenticated = false;
  std::set<protocol::CompanionCapability> negotiatedCapabilities;
  CompanionSessionStreamState stream;
  // This session wants the curtain; only its newest command acts.
  bool curtainEnabled = false;
  capture::CompanionCaptureLifecycleGeneration curtainRequests;
  // File requests with the file server; a further one waits, undispatched
  // and with the channel's completion held, until one finishes.
  static constexpr std::size_t kMaximumPendingFileRequests = 4;
  std::size_t pendingFileRequests = 0;
  std::optional<protocol::CompanionSecureMessage> heldInboundMessage;
  protocol::CompanionSecureInboundChannel::Completion heldInboundCompletion;
  // A system command is with the system: the next message waits for its answer.
  bool isSystemCommandRunning = false;
  // Cleared by the authentication reset (close, stop); read on the
  // system-command queue, so a queued command of a closed session is never
  // performed.
  const std::shared_ptr<std::atomic<bool>> isOpen = std::make_shared<std::atomic<bool>>(true);
  CompanionLivenessMonitor liveness;
  // Emptied, and the lease ended, by the authentication reset.
  CompanionWakeRelayAllowlist wakeRelayAllowlist;
  const std::shared_ptr<CompanionWakeRelaySessionLease> wakeRelaySessionLease =
      std::make_shared<CompanionWakeRelaySessionLease>();
  // Read and written on the input executor's queue only.
  const std::shared_ptr<CompanionInputExecutionState> inputExecutionState =
      std::make_shared<CompanionInputExecutionState>();
};

}  // namespace tandrel::runtime
