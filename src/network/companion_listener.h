#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/executor.h"
#include "base/expected.h"
#include "base/published.h"
#include "base/uuid.h"
#include "network/bonjour_advertiser.h"
#include "network/companion_connection_admission.h"
#include "network/companion_connection_runtime.h"
#include "network/companion_listener_error.h"
#include "network/companion_listener_limits.h"
#include "network/companion_listener_state.h"
#include "network/companion_server_handshake_progress.h"
#include "network/connection.h"
#include "network/connection_listener.h"
#include "network/connection_refusal_log.h"
#include "network/local_tailnet_address.h"
#include "network/tailnet_address_resolving.h"
#include "protocol/companion_hello.h"

namespace tandrel::network {

inline constexpr std::string_view kBonjourServiceType = "_tandrel._tcp";

// The part of the settings the listener uses, already validated by the
// caller (port checked, name trimmed and never empty).
struct CompanionListenerConfiguration {
  bool isListenerEnabled = true;
  std::uint16_t listenPort = 0;
  std::string bonjourName;
};

// The two permissions the advertisement reports.
struct CompanionPermissionSnapshot {
  bool screenRecordingGranted = false;
  bool accessibilityGranted = false;
};

// The machine's only network entry: one TCP listener per tailnet address,
// the Bonjour advertisement, the admission of connections with their
// handshake deadlines, and the hand-over of admitted connections to the
// server runtime.
//
// Lives on the main executor: every public method is called there, published
// values notify there, and the object is destroyed there. Listening sockets
// and connections report on `queue`; those reports only hop to the main
// executor with the id they concern, holding the listener weakly, and an id
// that is no longer known is ignored.
class CompanionListener : public std::enable_shared_from_this<CompanionListener> {
 public:
  struct Dependencies {
    base::Executor* mainExecutor = nullptr;  // must outlive the listener
    base::Executor* queue = nullptr;         // likewise
    const base::Clock* clock = nullptr;      // continuous clock; likewise
    std::shared_ptr<TailnetAddressResolving> addressResolver;
    std::shared_ptr<ConnectionListenerFactory> listenerFactory;
    std::shared_ptr<BonjourAdvertiser> advertiser;  // none: nothing is advertised
    // The process-wide hardware model for the TXT record and every hello.
    std::optional<std::string> hardwareModel;
    // Asked each time a hello is built; none counts as not trusted.
    std::function<bool()> accessibilityTrusted;
  };

  static std::shared_ptr<CompanionListener> create(
      Dependencies dependencies, CompanionListenerLimits limits = CompanionListenerLimits::standard());
  CompanionListener(const CompanionListener&) = delete;
  CompanionListener& operator=(const CompanionListener&) = delete;
  ~CompanionListener();

  // Set once by the runtime attachment.
  void setSecureRuntime(std::shared_ptr<CompanionConnectionRuntime> runtime);
  void setPairingStatus(std::function<bool()> isPairingOpen);
  // Refreshes the permissions and returns them; asked for every TXT record.
  void setPermissionSource(std::function<CompanionPermissionSnapshot()> refreshedSnapshot);

  // Stops, then listens on every tailnet address and advertises. `hello` is
  // the template whose machine name, fingerprint and VNC flag go into every
  // connection's hello. Returns without listening when connections are off.
  base::Expected<void, CompanionListenerStartError> start(const CompanionListenerConfiguration& configuration,
                                                          protocol::CompanionHello hello);
  // Tears everything down; the state becomes stopped.
  void stop();
  // Follows the current tailnet addresses while running.
  void refreshAddressListeners();
  // Whether the caller should start the listener again.
  bool needsRecovery() const;
  // A recovery run's two steps on one reading of the addresses: the
  // refresh, then needsRecovery's answer.
  bool refreshAndNeedsRecovery();

  // The runtime's report of how far a connection's handshake has come.
  void handleHandshakeProgress(CompanionServerHandshakeProgress progress, const base::Uuid& connectionID);
  // Forgets one connection and tells the runtime, cancelling it if asked.
  void closeConnection(const base::Uuid& connectionID, bool cancel);
  // Forgets every connection and stops the runtime.
  void cancelAllConnections();

  base::Published<CompanionListenerState>& state() { return state_; }
  base::Published<std::int64_t>& activeConnectionCount() { return activeConnectionCount_; }
  base::Published<std::int64_t>& rejectedConnectionCount() { return rejectedConnectionCount_; }
  // Stays false here: no platform privacy setting denies the advertisement.
  base::Published<bool>& isLocalNetworkDenied() { return isLocalNetworkDenied_; }

  const CompanionListenerLimits& limits() const { return limits_; }
  const std::optional<std::map<std::string, std::string>>& publishedTXT() const { return publishedTXT_; }

 private:
  enum class AddressListenerState : std::uint8_t { failed, starting, ready };

  struct AddressListener {
    std::uint64_t id = 0;
    LocalTailnetAddress address;
    std::shared_ptr<ConnectionListener> listener;
    AddressListenerState state = AddressListenerState::starting;
    std::string failureMessage;  // failed only
  };

  CompanionListener(Dependencies dependencies, CompanionListenerLimits limits);

  base::Expected<AddressListener, std::string> makeAddressListener(const LocalTailnetAddress& address,
                                                                   std::uint16_t port);
  void startAddressListener(const AddressListener& addressListener);
  bool isListening() const;
  void refreshAddressListeners(const std::vector<LocalTailnetAddress>& addresses);
  bool needsRecovery(bool hasAddress) const;
  void handleListenerState(const ConnectionListenerEvent& event, std::uint64_t listenerID);
  void stopAddressListener(std::uint64_t listenerID);
  bool hasAddressListener(std::uint64_t listenerID) const;
  void closeConnectionsOf(std::uint64_t listenerID);
  void updateState();
  void publishState(CompanionListenerState next);
  void publishBonjourService();
  void scheduleReadinessPass();

  void handleNewConnection(std::shared_ptr<Connection> connection, std::uint64_t listenerID);
  base::Uuid nextConnectionID();
  void handleConnectionState(const ConnectionEvent& event, const base::Uuid& connectionID);
  void sendHello(const base::Uuid& connectionID);
  std::optional<base::Bytes> encodedHello(bool trusted);
  void scheduleHandshakeDeadline(const CompanionConnectionAdmission::Deadline& deadline);
  void handshakeDeadlineExpired(const CompanionConnectionAdmission::Deadline& deadline);
  void evictConnection(const base::Uuid& connectionID);
  // Logs `what`, forgets the connection, tells the runtime and cancels it;
  // its lease is gone already.
  void dropConnection(const base::Uuid& connectionID, const std::string& what);
  void cancelDeadlineTask(const base::Uuid& connectionID);
  void publishActiveConnectionCount();

  Dependencies dependencies_;
  base::Executor& main_;
  base::Executor& queue_;
  const CompanionListenerLimits limits_;

  base::Published<CompanionListenerState> state_{CompanionListenerState::stopped()};
  base::Published<std::int64_t> activeConnectionCount_{0};
  base::Published<std::int64_t> rejectedConnectionCount_{0};  // never reset
  base::Published<bool> isLocalNetworkDenied_{false};

  std::vector<AddressListener> listeners_;  // the first one carries the advertisement
  std::uint64_t nextListenerID_ = 0;        // last id handed out
  std::optional<base::Clock::Duration> startedAt_;  // when the state last became starting

  base::Uuid connectionIDs_ = base::Uuid::random();  // the last id handed out
  std::map<base::Uuid, std::shared_ptr<Connection>> connections_;
  std::map<base::Uuid, std::uint64_t> connectionListenerIDs_;
  CompanionConnectionAdmission connectionAdmission_;
  std::map<base::Uuid, base::DelayedTask> handshakeDeadlineTasks_;

  std::optional<protocol::CompanionHello> hello_;
  // hello_ as sent, without and with Accessibility trust: each hello asks
  // for the trust, but encodes once per listening run.
  std::optional<base::Bytes> encodedHellos_[2];
  std::optional<std::uint16_t> listenPort_;
  std::shared_ptr<CompanionConnectionRuntime> secureRuntime_;
  std::function<bool()> isPairingOpen_;
  std::function<CompanionPermissionSnapshot()> permissions_;
  std::optional<std::string> bonjourName_;
  std::optional<std::map<std::string, std::string>> publishedTXT_;
  base::DelayedTask readinessTask_;
  ConnectionRefusalLog refusalLog_;  // refused and failed connections, by peer
};

}  // namespace tandrel::network
