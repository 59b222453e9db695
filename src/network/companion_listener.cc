/*
 * Listens on each local tailnet address, admits connections, sends each a hello and hands it to
 * the secure runtime, while publishing a Bonjour record and a state for the whole set. Socket
 * events arrive through callbacks that post to the main executor, where the shared state is
 * changed. Listeners and connections are known there by id, so an event that arrives after its
 * subject is gone finds nothing to act on. The admission object owns leases and phases; this class
 * mirrors them with connections and one deadline task per connection, and must keep both in step.
 */
#include "network/companion_listener.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <utility>

#include "base/log.h"
#include "base/queue_check.h"
#include "network/tailnet_access_policy.h"
#include "protocol/companion_capability.h"

namespace tandrel::network {
namespace {

constexpr base::Logger kLog("listener");
constexpr std::chrono::seconds kReadinessInterval{1};
// How long the state may stay at starting before needsRecovery asks for a restart even though an
// address is there.
constexpr std::chrono::seconds kStartingRecoveryTime{15};
constexpr std::string_view kUnknownNetworkState = "Unknown network state";

using HandshakePhase = CompanionConnectionAdmission::HandshakePhase;

}  // namespace

// Callbacks reach the listener through weak_from_this(), which needs an object already owned by a
// shared_ptr.
std::shared_ptr<CompanionListener> CompanionListener::create(Dependencies dependencies,
                                                             CompanionListenerLimits limits) {
  return std::shared_ptr<CompanionListener>(new CompanionListener(std::move(dependencies), limits));
}

CompanionListener::CompanionListener(Dependencies dependencies, CompanionListenerLimits limits)
    : dependencies_(std::move(dependencies)),
      main_(*dependencies_.mainExecutor),
      queue_(*dependencies_.queue),
      limits_(limits),
      connectionAdmission_(limits.maximumConcurrentConnections),
      refusalLog_(main_, *dependencies_.clock, kLog) {
  assert(dependencies_.clock && dependencies_.addressResolver && dependencies_.listenerFactory);
}

CompanionListener::~CompanionListener() {
  // Pending accepts and I/O would keep sockets open past us.
  readinessTask_.cancel();
  for (auto& [id, task] : handshakeDeadlineTasks_) task.cancel();
  for (auto& addressListener : listeners_) addressListener.listener->cancel();
  for (auto& [id, connection] : connections_) connection->cancel();
  if (dependencies_.advertiser && publishedTXT_) dependencies_.advertiser->withdraw();
}

void CompanionListener::setSecureRuntime(std::shared_ptr<CompanionConnectionRuntime> runtime) {
  TANDREL_CHECK_ON_QUEUE(main_);
  secureRuntime_ = std::move(runtime);
}

void CompanionListener::setPairingStatus(std::function<bool()> isPairingOpen) {
  TANDREL_CHECK_ON_QUEUE(main_);
  isPairingOpen_ = std::move(isPairingOpen);
}

void CompanionListener::setPermissionSource(std::function<CompanionPermissionSnapshot()> refreshedSnapshot) {
  TANDREL_CHECK_ON_QUEUE(main_);
  permissions_ = std::move(refreshedSnapshot);
}

base::Expected<void, CompanionListenerStartError> CompanionListener::start(
    const CompanionListenerConfiguration& configuration, protocol::CompanionHello hello) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // An invalid port is refused before anything stops: a running listener
  // keeps running.
  if (configuration.listenPort == 0) return base::unexpected(CompanionListenerStartError::invalidPort());
  // From here on a restart is a full stop: open connections are cancelled and the old hello, port
  // and name are forgotten. A disabled configuration therefore ends in the stopped state and
  // counts as success.
  stop();
  isLocalNetworkDenied_ = false;
  if (!configuration.isListenerEnabled) return {};

  auto addresses = dependencies_.addressResolver->localTailnetAddresses();
  // Nothing of the configuration is kept in this case. needsRecovery turns true once an address
  // appears, and the caller has to call start() again.
  if (addresses.empty()) {
    publishState(CompanionListenerState::waitingForTailnet());
    return base::unexpected(CompanionListenerStartError::tailnetInterfaceUnavailable());
  }

  // All or nothing: the listeners gather in a local vector, so if the second of three addresses
  // fails, listeners_ is still empty and the state is still stopped. refreshAddressListeners
  // differs, as it skips an address that fails and goes on.
  std::vector<AddressListener> made;
  for (const auto& address : addresses) {
    auto addressListener = makeAddressListener(address, configuration.listenPort);
    // Those made before are dropped unstarted, which closes their sockets.
    if (!addressListener) {
      return base::unexpected(CompanionListenerStartError::listenerCreationFailed(addressListener.error()));
    }
    made.push_back(std::move(*addressListener));
  }

  listeners_ = std::move(made);
  startedAt_ = dependencies_.clock->continuousNow();
  hello_ = std::move(hello);
  for (auto& encoded : encodedHellos_) encoded.reset();
  listenPort_ = configuration.listenPort;
  bonjourName_ = configuration.bonjourName;
  // Needs the listeners, hello, port and name set above; with one of them absent it returns
  // without publishing.
  publishBonjourService();
  publishState(CompanionListenerState::starting());
  for (const auto& addressListener : listeners_) startAddressListener(addressListener);
  scheduleReadinessPass();
  return {};
}

void CompanionListener::stop() {
  TANDREL_CHECK_ON_QUEUE(main_);
  readinessTask_.cancel();
  if (dependencies_.advertiser && (publishedTXT_ || bonjourName_)) dependencies_.advertiser->withdraw();
  publishedTXT_.reset();
  bonjourName_.reset();
  startedAt_.reset();
  // The member is emptied before the sockets are cancelled. Accepts and events already posted to
  // main then fail their id lookup, and a connection that arrives that way is cancelled instead of
  // admitted.
  auto stopped = std::exchange(listeners_, {});
  for (auto& addressListener : stopped) addressListener.listener->cancel();
  cancelAllConnections();
  hello_.reset();
  for (auto& encoded : encodedHellos_) encoded.reset();
  listenPort_.reset();
  publishState(CompanionListenerState::stopped());
}

// Says that listeners are held, not that one is ready: it is true while they are still starting
// and also when they have failed but not yet been replaced.
bool CompanionListener::isListening() const { return !listeners_.empty() && listenPort_ && *listenPort_ != 0; }

void CompanionListener::refreshAddressListeners() {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (!isListening()) return;
  refreshAddressListeners(dependencies_.addressResolver->localTailnetAddresses());
}

bool CompanionListener::needsRecovery() const {
  TANDREL_CHECK_ON_QUEUE(main_);
  return needsRecovery(!dependencies_.addressResolver->localTailnetAddresses().empty());
}

bool CompanionListener::refreshAndNeedsRecovery() {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Listing the interfaces is the run's cost: once is enough.
  const auto addresses = dependencies_.addressResolver->localTailnetAddresses();
  // The refresh comes first so that the verdict is about its result. A sole failed listener whose
  // address still exists is remade, the state goes back to starting with a new start time, and no
  // recovery is asked for.
  if (isListening()) refreshAddressListeners(addresses);
  return needsRecovery(!addresses.empty());
}

void CompanionListener::refreshAddressListeners(const std::vector<LocalTailnetAddress>& addresses) {
  // A lost tailnet keeps the listeners; needsRecovery reports it.
  if (addresses.empty()) return;

  auto isResolved = [&](const LocalTailnetAddress& address) {
    return std::find(addresses.begin(), addresses.end(), address) != addresses.end();
  };
  // Ids are collected first because stopAddressListener erases from listeners_ and would break
  // this loop. Failed listeners count as stale even when their address remains. With A failed, B
  // ready and the addresses now A and C, both A and B are stopped, then A and C are made anew.
  std::vector<std::uint64_t> stale;
  for (const auto& addressListener : listeners_) {
    if (addressListener.state == AddressListenerState::failed || !isResolved(addressListener.address)) {
      stale.push_back(addressListener.id);
    }
  }
  for (auto id : stale) stopAddressListener(id);

  bool added = false;
  std::optional<std::string> lastCreationError;
  for (const auto& address : addresses) {
    bool known = std::any_of(listeners_.begin(), listeners_.end(),
                             [&](const AddressListener& existing) { return existing.address == address; });
    if (known) continue;
    auto addressListener = makeAddressListener(address, *listenPort_);
    if (!addressListener) {
      kLog.error("Listener on " + address.address + " could not be created: " + addressListener.error());
      lastCreationError = addressListener.error();
      continue;
    }
    added = true;
    listeners_.push_back(std::move(*addressListener));
    // The record names the first listener's address, so it goes out before that listener starts,
    // as in start(). The call after the loop does nothing if the record is still the same.
    if (listeners_.size() == 1) publishBonjourService();
    startAddressListener(listeners_.back());
  }

  // With no listener removed or added there is nothing to recompute. State changes of existing
  // listeners come through handleListenerState.
  if (stale.empty() && !added) return;
  publishBonjourService();
  if (listeners_.empty()) {
    // Nothing is left that could become ready: say so rather than keep
    // showing a state no socket backs.
    publishState(CompanionListenerState::failed(lastCreationError.value_or(std::string(kUnknownNetworkState))));
    return;
  }
  updateState();
}

// Decides from the published state and whether a tailnet address exists. Ready needs recovery when
// the address is gone, waitingForTailnet when one has come. Starting with an address gives false
// at 14 seconds and true from 15 on; a missing start time counts as zero elapsed.
bool CompanionListener::needsRecovery(bool hasAddress) const {
  auto elapsed = startedAt_ ? dependencies_.clock->continuousNow() - *startedAt_ : base::Clock::Duration::zero();
  switch (state_->kind) {
    case CompanionListenerState::Kind::ready: return !hasAddress;
    case CompanionListenerState::Kind::failed: return true;
    case CompanionListenerState::Kind::stopped: return true;
    case CompanionListenerState::Kind::waitingForTailnet: return hasAddress;
    case CompanionListenerState::Kind::starting: return !hasAddress || elapsed >= kStartingRecoveryTime;
  }
  return true;
}

// Makes the listener without starting it, so a caller may still drop it. The id comes from a
// counter that is not reset by stop(), so a late event of an old listener cannot match a new one
// on the same address.
base::Expected<CompanionListener::AddressListener, std::string> CompanionListener::makeAddressListener(
    const LocalTailnetAddress& address, std::uint16_t port) {
  auto listener = dependencies_.listenerFactory->makeListener(address, port);
  if (!listener) return base::unexpected(listener.error());
  ++nextListenerID_;
  AddressListener made;
  made.id = nextListenerID_;
  made.address = address;
  made.listener = std::move(*listener);
  return made;
}

void CompanionListener::startAddressListener(const AddressListener& addressListener) {
  // The handlers hold the listener weakly, so pending ones do not keep it alive. They hold the
  // executor by reference in order to post without touching the listener; the executor must
  // outlive them.
  std::weak_ptr<CompanionListener> weak = weak_from_this();
  base::Executor& main = main_;
  std::uint64_t id = addressListener.id;
  addressListener.listener->start(
      queue_,
      [weak, &main, id](const ConnectionListenerEvent& event) {
        main.post([weak, id, event] {
          if (auto self = weak.lock()) self->handleListenerState(event, id);
        });
      },
      [weak, &main, id](std::shared_ptr<Connection> connection) {
        main.post([weak, id, connection = std::move(connection)]() mutable {
          auto self = weak.lock();
          // The listener may have been stopped between the accept and this task. The connection
          // has no entry in any map yet, so it has to be cancelled right here.
          if (self && self->hasAddressListener(id)) {
            self->handleNewConnection(std::move(connection), id);
          } else {
            connection->cancel();
          }
        });
      });
}

void CompanionListener::handleListenerState(const ConnectionListenerEvent& event, std::uint64_t listenerID) {
  TANDREL_CHECK_ON_QUEUE(main_);
  auto found = std::find_if(listeners_.begin(), listeners_.end(),
                            [&](const AddressListener& entry) { return entry.id == listenerID; });
  // The listener was removed while the event was on its way to main; its outcome no longer counts.
  if (found == listeners_.end()) return;
  switch (event.kind) {
    case ConnectionListenerEvent::Kind::setup:
    case ConnectionListenerEvent::Kind::waiting:
      found->state = AddressListenerState::starting;
      break;
    case ConnectionListenerEvent::Kind::ready:
      found->state = AddressListenerState::ready;
      if (listenPort_) kLog.info("Listening on " + found->address.address + ":" + std::to_string(*listenPort_));
      break;
    case ConnectionListenerEvent::Kind::failed:
      found->state = AddressListenerState::failed;
      found->failureMessage = event.errorText;
      kLog.error("Listener on " + found->address.address + " failed: " + event.errorText);
      // The failed entry stays in listeners_ with its message for updateState to report, until a
      // refresh replaces it. Connections accepted by other listeners stay open unless the overall
      // state becomes failed.
      closeConnectionsOf(listenerID);
      break;
    case ConnectionListenerEvent::Kind::cancelled:
      return;
  }
  updateState();
}

// Removes one listener with its connections but leaves the overall state alone; the caller must
// update it once all its changes are made.
void CompanionListener::stopAddressListener(std::uint64_t listenerID) {
  auto found = std::find_if(listeners_.begin(), listeners_.end(),
                            [&](const AddressListener& entry) { return entry.id == listenerID; });
  if (found == listeners_.end()) return;
  bool wasFirst = found == listeners_.begin();
  AddressListener removed = std::move(*found);
  listeners_.erase(found);
  removed.listener->cancel();
  if (wasFirst) {
    // The advertisement went with the first socket; the next publication
    // puts it on the new first one.
    if (dependencies_.advertiser && publishedTXT_) dependencies_.advertiser->withdraw();
    // Forgetting the record matters when the same address is made anew: its text could be
    // identical, and publishBonjourService would skip it as already published after the
    // withdrawal.
    publishedTXT_.reset();
  }
  closeConnectionsOf(listenerID);
  kLog.info("Stopped listening on " + removed.address.address);
}

bool CompanionListener::hasAddressListener(std::uint64_t listenerID) const {
  return std::any_of(listeners_.begin(), listeners_.end(),
                     [&](const AddressListener& entry) { return entry.id == listenerID; });
}

void CompanionListener::closeConnectionsOf(std::uint64_t listenerID) {
  // closeConnection erases from connectionListenerIDs_, so the ids are copied out before the first
  // one is closed.
  std::vector<base::Uuid> accepted;
  for (const auto& [connectionID, id] : connectionListenerIDs_) {
    if (id == listenerID) accepted.push_back(connectionID);
  }
  for (const auto& connectionID : accepted) closeConnection(connectionID, true);
}

void CompanionListener::updateState() {
  if (listeners_.empty() || !listenPort_) return;
  std::vector<std::string> readyAddresses;
  bool anyStarting = false;
  for (const auto& addressListener : listeners_) {
    if (addressListener.state == AddressListenerState::ready) readyAddresses.push_back(addressListener.address.address);
    if (addressListener.state == AddressListenerState::starting) anyStarting = true;
  }
  // One ready listener makes the whole ready, listing the ready addresses alone; otherwise one
  // still starting keeps it starting. With A failed and B starting the state is starting; when B
  // fails too it is failed, with A's message because A is first.
  CompanionListenerState next = CompanionListenerState::starting();
  if (!readyAddresses.empty()) {
    next = CompanionListenerState::ready(std::move(readyAddresses), *listenPort_);
  } else if (!anyStarting) {
    const auto& first = listeners_.front();
    next = CompanionListenerState::failed(first.state == AddressListenerState::failed ? first.failureMessage
                                                                                      : std::string(kUnknownNetworkState));
  }
  // An unchanged state returns before the start time is touched. Repeated waiting events therefore
  // cannot push back the 15 second recovery limit.
  if (next == *state_) return;
  if (next.kind == CompanionListenerState::Kind::starting) startedAt_ = dependencies_.clock->continuousNow();
  publishState(std::move(next));
}

void CompanionListener::publishState(CompanionListenerState next) {
  // A failed state ends the open connections as well, including those of listeners that had been
  // removed from the failure count by an earlier refresh.
  if (next.kind == CompanionListenerState::Kind::failed) cancelAllConnections();
  state_ = std::move(next);
}

void CompanionListener::publishBonjourService() {
  if (listeners_.empty() || !hello_ || !listenPort_ || !bonjourName_) return;
  CompanionPermissionSnapshot permissions;
  if (permissions_) permissions = permissions_();
  // Bit 0 is screen recording and bit 1 accessibility: 0 for neither, 1 or 2 for one of them, 3
  // for both.
  int perm = (permissions.screenRecordingGranted ? 1 : 0) | (permissions.accessibilityGranted ? 2 : 0);
  std::map<std::string, std::string> txt{
      {"tailnet-host", listeners_.front().address.address},
      {"port", std::to_string(*listenPort_)},
      {"fingerprint", hello_->identityFingerprint},
      {"version", "2"},
      {"perm", std::to_string(perm)},
      {"pair", isPairingOpen_ && isPairingOpen_() ? "open" : "closed"},
  };
  if (dependencies_.hardwareModel) txt.emplace("model", *dependencies_.hardwareModel);
  // The readiness pass comes here every second, so the advertiser is called just when some value
  // differs from the last published record.
  if (publishedTXT_ == txt) return;
  if (dependencies_.advertiser) {
    dependencies_.advertiser->setService({*bonjourName_, std::string(kBonjourServiceType), *listenPort_, txt});
  }
  publishedTXT_ = std::move(txt);
}

// Each pass arms the next one, so a changed permission or pairing status reaches the record at the
// next beat. The chain ends when stop() cancels the task or the listener is gone.
void CompanionListener::scheduleReadinessPass() {
  std::weak_ptr<CompanionListener> weak = weak_from_this();
  readinessTask_ = main_.postOnBeat(kReadinessInterval, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->publishBonjourService();
    self->scheduleReadinessPass();
  });
}

void CompanionListener::handleNewConnection(std::shared_ptr<Connection> connection, std::uint64_t listenerID) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Checked before admission, so a peer the policy refuses takes no lease, evicts nobody and does
  // not count as an open by its address.
  if (!TailnetAccessPolicy::allows(connection->remoteEndpoint())) {
    rejectedConnectionCount_ = *rejectedConnectionCount_ + 1;
    connection->cancel();
    return;
  }
  const base::Uuid connectionID = nextConnectionID();
  auto admission = connectionAdmission_.admit(connectionID, connection->remoteEndpoint().host,
                                              dependencies_.clock->continuousNow());
  if (!admission) {
    rejectedConnectionCount_ = *rejectedConnectionCount_ + 1;
    refusalLog_.record(base::LogLevel::error, connection->remoteEndpoint(),
                       admission.error() == CompanionConnectionAdmission::Refusal::addressLimit
                           ? "rejected: unauthenticated connection limit for this address reached."
                           : "rejected: concurrent connection limit reached.");
    connection->cancel();
    return;
  }
  // admit() has already given the evicted lease away. Its connection must go now, or it would stay
  // open with no lease and no place in the count.
  if (admission->evicted) evictConnection(*admission->evicted);
  connections_[connectionID] = connection;
  connectionListenerIDs_[connectionID] = listenerID;
  publishActiveConnectionCount();
  // Armed before the connection starts, so a peer that never gets as far as ready is timed out
  // too. The maps are filled by then, and the events posted to main will find their entry.
  scheduleHandshakeDeadline(admission->deadline);

  std::weak_ptr<CompanionListener> weak = weak_from_this();
  base::Executor& main = main_;
  connection->start(queue_, [weak, &main, connectionID](const ConnectionEvent& event) {
    main.post([weak, connectionID, event] {
      if (auto self = weak.lock()) self->handleConnectionState(event, connectionID);
    });
  });
}

// The listener's random identifier with a count in its last six bytes:
// unique per connection, without a draw of the random generator for each
// one of a flood.
base::Uuid CompanionListener::nextConnectionID() {
  // Counts upward from the last byte, index 15 down to 10, carrying when a byte wraps to zero: an
  // ending of 00 FF becomes 01 00. The first ten bytes stay as they are.
  for (std::size_t i = connectionIDs_.bytes.size(); i-- > 10;) {
    if (++connectionIDs_.bytes[i] != 0) break;
  }
  return connectionIDs_;
}

void CompanionListener::handleConnectionState(const ConnectionEvent& event, const base::Uuid& connectionID) {
  TANDREL_CHECK_ON_QUEUE(main_);
  switch (event.kind) {
    case ConnectionEvent::Kind::ready:
      sendHello(connectionID);
      break;
    case ConnectionEvent::Kind::failed:
      if (auto found = connections_.find(connectionID); found != connections_.end()) {
        refusalLog_.record(base::LogLevel::notice, found->second->remoteEndpoint(),
                           "failed: " + base::printable(event.errorText));
      }
      // The log line above needs the remote endpoint, which is out of reach once this call has
      // erased the connection.
      closeConnection(connectionID, false);
      break;
    case ConnectionEvent::Kind::cancelled:
      // The connection layer has closed the descriptor already.
      closeConnection(connectionID, false);
      break;
  }
}

void CompanionListener::sendHello(const base::Uuid& connectionID) {
  auto found = connections_.find(connectionID);
  // The connection may have been closed, or the listener stopped, after the ready event was
  // posted. Without a hello there is nothing to open the conversation with.
  if (found == connections_.end() || !hello_) {
    closeConnection(connectionID, true);
    return;
  }
  auto unit = encodedHello(dependencies_.accessibilityTrusted && dependencies_.accessibilityTrusted());
  if (!unit) {
    closeConnection(connectionID, true);
    return;
  }
  std::shared_ptr<Connection> connection = found->second;
  std::weak_ptr<CompanionListener> weak = weak_from_this();
  base::Executor& main = main_;
  // Just a failed send matters here. The closure closes by id on main, so a connection that has
  // meanwhile gone is simply not found.
  connection->send(std::move(*unit), [weak, &main, connectionID](std::optional<std::string> error) {
    if (!error) return;
    main.post([weak, connectionID] {
      if (auto self = weak.lock()) self->closeConnection(connectionID, true);
    });
  });
  connectionAdmission_.recordHelloSent(connectionID, dependencies_.clock->continuousNow());
  // The runtime takes over after the hello was handed to the connection, so whatever it sends is
  // queued behind the hello.
  if (secureRuntime_) secureRuntime_->acceptConnection(connectionID, connection);
}

// Keeps one encoding per trust value, since the advertised capabilities depend on it and it is
// asked anew for each connection. hello_ must be set. The result is a copy the caller may move
// from, and a failed encoding is not kept, so the next connection tries again.
std::optional<base::Bytes> CompanionListener::encodedHello(bool trusted) {
  auto& encoded = encodedHellos_[trusted ? 1 : 0];
  if (!encoded) {
    protocol::CompanionHello hello(hello_->machineName, hello_->identityFingerprint,
                                   protocol::advertisedCapabilities(trusted), hello_->vncFallbackAvailable,
                                   dependencies_.hardwareModel);
    auto unit = hello.encodedFrame();
    if (!unit) return std::nullopt;
    encoded = std::move(*unit);
  }
  return encoded;
}

// May run more than once for an id, for example after a failed send and a later cancelled event:
// each removal accepts a missing entry, though the runtime is told again. Pass `cancel` as false
// when the connection layer has already closed the socket.
void CompanionListener::closeConnection(const base::Uuid& connectionID, bool cancel) {
  TANDREL_CHECK_ON_QUEUE(main_);
  cancelDeadlineTask(connectionID);
  std::shared_ptr<Connection> connection;
  if (auto found = connections_.find(connectionID); found != connections_.end()) {
    // Taken out of the map first and held locally, so the object lives until cancel() below while
    // lookups already miss it.
    connection = std::move(found->second);
    connections_.erase(found);
  }
  connectionListenerIDs_.erase(connectionID);
  connectionAdmission_.release(connectionID);
  if (secureRuntime_) secureRuntime_->connectionDidClose(connectionID);
  if (cancel && connection) connection->cancel();
  publishActiveConnectionCount();
}

void CompanionListener::cancelAllConnections() {
  TANDREL_CHECK_ON_QUEUE(main_);
  for (auto& [id, task] : handshakeDeadlineTasks_) task.cancel();
  handshakeDeadlineTasks_.clear();
  for (auto& [id, connection] : connections_) connection->cancel();
  // One stop() stands in for a connectionDidClose per connection, which is why this does not loop
  // over closeConnection.
  if (secureRuntime_) secureRuntime_->stop();
  connections_.clear();
  connectionListenerIDs_.clear();
  connectionAdmission_.releaseAll();
  activeConnectionCount_.change(0);
}

// Passes the runtime's progress to admission, which returns a deadline when the lease changed
// phase and needs a new timer. With none returned, the timer already running goes on, so a
// repeated or out of place report cannot buy more time.
void CompanionListener::handleHandshakeProgress(CompanionServerHandshakeProgress progress,
                                                const base::Uuid& connectionID) {
  TANDREL_CHECK_ON_QUEUE(main_);
  switch (progress) {
    case CompanionServerHandshakeProgress::receivedInitialMessage:
      if (auto deadline = connectionAdmission_.recordInitialMessage(connectionID)) scheduleHandshakeDeadline(*deadline);
      break;
    case CompanionServerHandshakeProgress::pairingChallengeIssued:
      if (auto deadline = connectionAdmission_.recordPairingChallenge(connectionID)) scheduleHandshakeDeadline(*deadline);
      break;
    case CompanionServerHandshakeProgress::pairingCompleted:
      if (auto deadline = connectionAdmission_.recordPairingCompletion(connectionID)) scheduleHandshakeDeadline(*deadline);
      break;
    case CompanionServerHandshakeProgress::authenticated:
      // An authenticated connection has no timeout, so its last handshake timer is removed and not
      // replaced.
      if (connectionAdmission_.recordAuthentication(connectionID)) cancelDeadlineTask(connectionID);
      break;
    case CompanionServerHandshakeProgress::receivedBytes:
      // Affects the eviction order alone. The first-message timer keeps running, however slowly
      // the bytes trickle in.
      connectionAdmission_.recordBytes(connectionID);
      break;
    case CompanionServerHandshakeProgress::authenticationChallengeIssued:
      if (auto deadline = connectionAdmission_.recordAuthenticationChallenge(connectionID,
                                                                             dependencies_.clock->continuousNow())) {
        scheduleHandshakeDeadline(*deadline);
      }
      break;
  }
}

void CompanionListener::scheduleHandshakeDeadline(const CompanionConnectionAdmission::Deadline& deadline) {
  // Replaces the timer of the earlier phase, so a connection has at most one. The new timeout is
  // counted in full from now, not from when the connection opened.
  cancelDeadlineTask(deadline.connectionID);
  base::Clock::Duration timeout{};
  switch (deadline.phase) {
    case HandshakePhase::awaitingInitialMessage: timeout = limits_.initialMessageTimeout; break;
    case HandshakePhase::awaitingAuthentication: timeout = limits_.authenticationTimeout; break;
    case HandshakePhase::pairing: timeout = limits_.pairingTimeout; break;
    case HandshakePhase::authenticated: return;
  }
  std::weak_ptr<CompanionListener> weak = weak_from_this();
  handshakeDeadlineTasks_[deadline.connectionID] = main_.postAfterContinuous(timeout, [weak, deadline] {
    if (auto self = weak.lock()) self->handshakeDeadlineExpired(deadline);
  });
}

void CompanionListener::handshakeDeadlineExpired(const CompanionConnectionAdmission::Deadline& deadline) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // A deadline of an earlier phase is stale even if its task already ran.
  if (!connectionAdmission_.isCurrent(deadline)) return;
  // dropConnection does not release the lease, and it publishes the count from admission, so the
  // release has to come first.
  connectionAdmission_.release(deadline.connectionID);
  dropConnection(deadline.connectionID,
                 "cancelled: " + std::string(handshakePhaseName(deadline.phase)) + " timed out.");
}

void CompanionListener::evictConnection(const base::Uuid& connectionID) {
  // Admission has released the lease already.
  dropConnection(connectionID, "cancelled: evicted at the concurrent connection limit.");
}

// Closes a connection whose lease is already released, by timeout or eviction, and logs why.
// Unlike closeConnection it leaves admission alone and tells the runtime just when the connection
// was still held.
void CompanionListener::dropConnection(const base::Uuid& connectionID, const std::string& what) {
  if (auto found = connections_.find(connectionID); found != connections_.end()) {
    refusalLog_.record(base::LogLevel::error, found->second->remoteEndpoint(), what);
  } else {
    kLog.error("Connection " + what);
  }
  cancelDeadlineTask(connectionID);
  connectionListenerIDs_.erase(connectionID);
  if (auto found = connections_.find(connectionID); found != connections_.end()) {
    std::shared_ptr<Connection> connection = std::move(found->second);
    connections_.erase(found);
    if (secureRuntime_) secureRuntime_->connectionDidClose(connectionID);
    connection->cancel();
  }
  publishActiveConnectionCount();
}

// Erasing the entry along with the cancel keeps the map limited to connections with a timer. An id
// without one is fine.
void CompanionListener::cancelDeadlineTask(const base::Uuid& connectionID) {
  if (auto found = handshakeDeadlineTasks_.find(connectionID); found != handshakeDeadlineTasks_.end()) {
    found->second.cancel();
    handshakeDeadlineTasks_.erase(found);
  }
}

// A flood at the limit swaps one connection for another with the count
// unchanged: the menu hears of the count only when it moves.
void CompanionListener::publishActiveConnectionCount() {
  // The count comes from admission, not from connections_. During an eviction at a limit of 4,
  // admit() has swapped the leases already, so this reads 4 before and after.
  activeConnectionCount_.change(connectionAdmission_.activeConnectionCount());
}

}  // namespace tandrel::network
