/*
 * Owns the registered sessions and takes each from an accepted connection to its close. Bytes
 * arrive on the connection queue, pass through the session's inbound channel and come back to the
 * main executor as decoded messages, which routeInboundMessage gives to the handshake, the input
 * service or the sealed dispatch. Each message comes with a completion that holds back the next
 * until it has run. The session map is touched on the main executor, and work that returns there
 * later first checks that its session is still registered.
 */
#include "runtime/companion_server_runtime.h"

#include <cassert>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/queue_check.h"

namespace tandrel::runtime {
namespace {

constexpr base::Logger kLog("secure-runtime");

// Channel texts can quote device bytes (a JSON parser's complaint).
constexpr std::size_t kLoggedFailureLimit = 1024;

std::unique_ptr<CompanionInputExecutor> makeInputExecutor(const CompanionServerRuntime::Dependencies& dependencies) {
  // No backend means no executor; with a backend, a keyboard layout is required as well.
  if (!dependencies.inputBackend) return nullptr;
  assert(dependencies.keyboardLayout);
  // A given input queue is preferred; otherwise the executor gets a queue from the channel queue
  // factory.
  auto queue = dependencies.inputQueue ? dependencies.inputQueue : dependencies.makeChannelQueue();
  return std::make_unique<CompanionInputExecutor>(CompanionInputExecutor::Dependencies{
      std::move(queue), dependencies.inputBackend, dependencies.keyboardLayout, dependencies.clock});
}

}  // namespace

// The handlers are installed after the shared pointer exists, because weak_from_this, and so
// weakHost, yields nothing while the constructor is still running.
std::shared_ptr<CompanionServerRuntime> CompanionServerRuntime::create(Dependencies dependencies) {
  std::shared_ptr<CompanionServerRuntime> runtime(new CompanionServerRuntime(std::move(dependencies)));
  runtime->stream_.installCaptureHandlers();
  runtime->displayCatalog_.installDisplayChangeHandler();
  runtime->curtain_.installCurtainEndHandler();
  return runtime;
}

// Members are initialised in the order in which the class declares them, not in the order of this
// list. dependencies_ has to come first, since main_ and clock_ dereference its pointers, and
// input_ and stream_ have to precede the services that receive them.
CompanionServerRuntime::CompanionServerRuntime(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      main_(*dependencies_.mainExecutor),
      clock_(*dependencies_.clock),
      input_(*this, makeInputExecutor(dependencies_), dependencies_.capture),
      stream_(*this,
              {dependencies_.capture, dependencies_.configurationStore, dependencies_.streamActivity,
               dependencies_.wallClock, dependencies_.makeChannelQueue()},
              input_),
      curtain_(*this, dependencies_.curtainBackend, dependencies_.capture, clock_, stream_),
      displayCatalog_(*this, dependencies_.capture, dependencies_.displaySource, dependencies_.makeChannelQueue(),
                      stream_),
      files_(*this, dependencies_.fileServer),
      systemCommands_(*this, dependencies_.systemCommandPerformer, dependencies_.systemCommandQueue),
      wakeRelay_(*this, dependencies_.wakeRelayService),
      clipboard_(*this, dependencies_.pasteboard) {
  // Names the required dependencies. Pairing and the lock monitor, for example, are used without a
  // null check, while the optional progress handler is tested before its call.
  assert(dependencies_.makeChannelQueue && dependencies_.wallClock && dependencies_.pairing &&
         dependencies_.capture && dependencies_.sessionLockMonitor && dependencies_.pasteboard);
}

// The capture and display sources may outlive the runtime, so their handlers are taken out here.
// The pending liveness tick holds only a weak pointer; cancelling it spares a useless wake-up.
CompanionServerRuntime::~CompanionServerRuntime() {
  if (livenessTask_) livenessTask_->cancel();
  stream_.removeCaptureHandlers();
  displayCatalog_.removeDisplayChangeHandler();
}

// Aliases the runtime's own count, so a service's task keeps the runtime
// alive while it runs, as the runtime's own tasks do.
std::weak_ptr<CompanionSessionHost> CompanionServerRuntime::weakHost() {
  // The lock fails during construction and once destruction has begun, and the caller then gets an
  // empty pointer.
  auto self = weak_from_this().lock();
  if (!self) return {};
  return std::shared_ptr<CompanionSessionHost>(self, static_cast<CompanionSessionHost*>(this));
}

// ---- Accepting and receiving ----

void CompanionServerRuntime::acceptConnection(const base::Uuid& connectionID,
                                              std::shared_ptr<network::Connection> connection) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // An id that is already registered keeps its first session.
  if (sessions_.count(connectionID) != 0) return;
  // close stops the monitor when the last session leaves, so it is started again with each
  // accepted connection.
  dependencies_.sessionLockMonitor->start();
  auto session = std::make_shared<Session>(connectionID, std::move(connection), dependencies_.makeChannelQueue,
                                           channelHandlers(connectionID), clock_.continuousNow());
  // Registered before the first receive is armed, because the receive path ignores a session that
  // is not in the map.
  sessions_.emplace(connectionID, session);
  armReceive(session);
  // Has no effect while a loop is running. The loop ends by itself when a tick finds no sessions,
  // so a later connection starts a new one.
  startLivenessMonitoring(CompanionLivenessMonitor::kTickInterval);
}

// Builds the callbacks through which a session's channels reach the main executor. They carry the
// id and not a session pointer, so the channels do not keep their own session alive. The executor
// is captured by reference and has to outlive them.
CompanionServerSession::ChannelHandlers CompanionServerRuntime::channelHandlers(const base::Uuid& id) {
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  base::Executor& main = main_;
  auto message = [weak, &main, id](protocol::CompanionDecodedInboundMessage decoded, Completion completion) {
    main.post([weak, id, decoded = std::move(decoded), completion = std::move(completion)]() mutable {
      auto self = weak.lock();
      if (!self) {
        // Run even though the runtime is gone, since the channel waits for it before it hands over
        // more.
        completion();
        return;
      }
      self->routeInboundMessage(id, std::move(decoded), std::move(completion));
    });
  };
  auto failure = [weak, &main, id](const std::string& text) {
    main.post([weak, id, text] {
      auto self = weak.lock();
      if (!self) return;
      // Looked up again on the main executor: if the session closed after the failure was posted,
      // the text is dropped.
      if (auto session = self->sessionFor(id)) self->failSession(session, text);
    });
  };
  return {std::move(message), std::move(failure)};
}

// One receive is outstanding per connection; the next is armed only after
// the main executor has seen the previous completion.
void CompanionServerRuntime::armReceive(const SessionPointer& session) {
  std::weak_ptr<CompanionServerRuntime> weakRuntime = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  base::Executor& main = main_;
  session->connection->receive(network::Connection::kMaximumReceiveLength,
                               [weakRuntime, weakSession, &main](network::ConnectionReceiveResult result) {
                                 handleReceive(weakRuntime, weakSession, main, std::move(result));
                               });
}

// On the listener's connection queue.
void CompanionServerRuntime::handleReceive(const std::weak_ptr<CompanionServerRuntime>& weakRuntime,
                                           const std::weak_ptr<Session>& weakSession, base::Executor& main,
                                           network::ConnectionReceiveResult result) {
  // With the session gone the chain of receives ends here, because no new one is armed. Otherwise
  // this pointer keeps the session alive until its bytes have been handed over.
  auto session = weakSession.lock();
  if (!session) return;
  if (result.error) {
    // Bytes that came with the error are dropped.
    main.post([weakRuntime, weakSession, text = std::move(*result.error)] {
      auto self = weakRuntime.lock();
      auto current = weakSession.lock();
      if (self && current && self->isCurrent(*current)) self->failSession(current, text);
    });
    return;
  }
  if (result.isComplete) {
    // The last bytes may come together with the end of the stream, so they go to the channel
    // before it is told to finish. No further receive is armed on this path.
    if (!result.data.empty()) session->inbound->receive(std::move(result.data));
    // Units already received are handled first.
    session->inbound->finishWhenDrained([weakRuntime, weakSession, &main] {
      main.post([weakRuntime, weakSession] {
        auto self = weakRuntime.lock();
        auto current = weakSession.lock();
        if (self && current && self->isCurrent(*current)) self->closeSession(current);
      });
    });
    return;
  }
  // Posted before the bytes go to the channel, so the first bytes are
  // reported before the message they begin. The next receive cannot
  // complete before this one has handed its bytes over: both run on this
  // queue.
  main.post([weakRuntime, weakSession] {
    auto self = weakRuntime.lock();
    auto current = weakSession.lock();
    if (!self || !current || !self->isCurrent(*current)) return;
    // Counted on receipt and not after decoding, so part of a long message also shows that the
    // device is alive.
    current->liveness.recordInbound(self->clock_.continuousNow());
    if (!current->hasReceivedBytes) {
      current->hasReceivedBytes = true;
      self->reportProgress(current->id, network::CompanionServerHandshakeProgress::receivedBytes);
    }
    self->armReceive(current);
  });
  session->inbound->receive(std::move(result.data));
}

// ---- Routing ----

// The channel hands over nothing more until `completion` has run, so what a
// handler does here, such as installing a session key, comes before the
// next unit is decoded.
void CompanionServerRuntime::routeInboundMessage(const base::Uuid& id,
                                                 protocol::CompanionDecodedInboundMessage message,
                                                 Completion completion) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // The session may have closed while the message was on its way here. The completion is run all
  // the same, as on the other early exits.
  SessionPointer session = sessionFor(id);
  if (!session) {
    completion();
    return;
  }
  if (!session->hasReceivedInitialMessage) {
    session->hasReceivedInitialMessage = true;
    reportProgress(id, network::CompanionServerHandshakeProgress::receivedInitialMessage);
    // The progress handler runs inside reportProgress and may have closed the session; the message
    // is then not handled.
    if (!isCurrent(*session)) {
      completion();
      return;
    }
  }
  if (const auto* plain = message.plainMessage()) {
    handlePlainMessage(*plain, session, completion);
    // Empty if a pairing completion or an authentication request took it to run after its wait.
    if (completion) completion();
    return;
  }
  if (auto* secure = std::get_if<protocol::CompanionSecureMessage>(&message.value)) {
    // Input skips the dispatch table, since its completion has to travel with the event. Input
    // from an unauthenticated session goes on to handleSecureMessage instead, where
    // finishHandshake closes the session.
    if (secure->kind() == protocol::CompanionSecureMessageKind::input && session->isAuthenticated) {
      input_.handleInput(*secure, session, std::move(completion));
      return;
    }
    // The file check comes before the dispatch because the request itself has to wait. The command
    // check comes after it, because the dispatch is what may have started the command.
    if (holdsInboundForFiles(*secure, session, completion)) return;
    handleSecureMessage(std::move(*secure), session);
    if (holdsInboundForCommand(session, completion)) return;
  }
  completion();
}

CompanionServerRuntime::SessionPointer CompanionServerRuntime::sessionFor(const base::Uuid& id) const {
  TANDREL_CHECK_ON_QUEUE(main_);
  auto found = sessions_.find(id);
  return found == sessions_.end() ? nullptr : found->second;
}

// Compares the object as well as the id, so a closed session does not pass for a newer one
// registered under the same id.
bool CompanionServerRuntime::isCurrent(const Session& session) const {
  TANDREL_CHECK_ON_QUEUE(main_);
  auto found = sessions_.find(session.id);
  return found != sessions_.end() && found->second.get() == &session;
}

void CompanionServerRuntime::reportProgress(const base::Uuid& id, network::CompanionServerHandshakeProgress progress) {
  if (dependencies_.handshakeProgressHandler) dependencies_.handshakeProgressHandler(id, progress);
}

// ---- Sending ----

bool CompanionServerRuntime::send(protocol::CompanionSecureMessage message, const SessionPointer& session,
                                  Completion completion) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // A sealed message needs a key. The completion is run before the session closes, so a caller
  // waiting on it is not left hanging. A result of true means queued, not delivered.
  if (!session->sessionKey) {
    if (completion) completion();
    closeSession(session);
    return false;
  }
  session->outbound->enqueueControl(std::move(message), std::move(completion));
  return true;
}

// ---- Closing ----

void CompanionServerRuntime::failSession(const SessionPointer& session, const std::string& text) {
  TANDREL_CHECK_ON_QUEUE(main_);
  kLog.error("Secure connection failed: " + base::printable(text, kLoggedFailureLimit));
  closeSession(session);
}

// The session leaves the map first, so isCurrent is already false for whatever the later steps set
// off, and the lock monitor and curtain steps see just the sessions that remain. The pointer
// comparison keeps a late close of an old session from removing a newer one with the same id.
void CompanionServerRuntime::close(const SessionPointer& session, bool cancelConnection) {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (auto found = sessions_.find(session->id); found != sessions_.end() && found->second == session) {
    sessions_.erase(found);
  }
  files_.sessionDidClose(*session);
  if (sessions_.empty()) dependencies_.sessionLockMonitor->stop();
  session->resetAuthentication();
  input_.releaseInput(*session);
  session->inbound->close();
  session->outbound->close();
  if (cancelConnection) session->connection->cancel();
  curtain_.updateCurtainForSessions();
  stream_.releaseStream(*session);
}

void CompanionServerRuntime::connectionDidClose(const base::Uuid& connectionID) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // The connection has already closed, so it is not cancelled.
  if (auto session = sessionFor(connectionID)) close(session, false);
}

void CompanionServerRuntime::closeSessions(std::string_view clientFingerprint) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Collected first, because closing erases from sessions_ and would invalidate the iterator.
  // Sessions that have not got as far as a session key have no fingerprint and are passed over.
  std::vector<SessionPointer> matching;
  for (const auto& [id, session] : sessions_) {
    if (session->clientFingerprint && *session->clientFingerprint == clientFingerprint) matching.push_back(session);
  }
  for (const auto& session : matching) closeSession(session);
}

// Ends the sessions in one pass without calling close for each, so the shared stream and curtain
// are shut down once, after the map has been emptied.
void CompanionServerRuntime::stop() {
  TANDREL_CHECK_ON_QUEUE(main_);
  if (livenessTask_) livenessTask_->cancel();
  // The reset matters as well as the cancel: a set task makes startLivenessMonitoring return
  // early, and a running tick schedules the next one only while it is set.
  livenessTask_.reset();
  dependencies_.sessionLockMonitor->stop();
  for (const auto& [id, session] : sessions_) {
    session->resetAuthentication();
    input_.releaseInput(*session);
    session->inbound->close();
    session->outbound->close();
  }
  sessions_.clear();
  stream_.stop();
  displayCatalog_.cancelDisplayCatalogPush();
  curtain_.disableCurtain();
  dependencies_.capture->setExcludedWindowIDs({});
}

// ---- Status ----

std::size_t CompanionServerRuntime::streamingClientCount() const {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Counts devices and not sessions: two streaming sessions with the same fingerprint add one.
  std::set<std::string> fingerprints;
  for (const auto& [id, session] : sessions_) {
    if (session->isAuthenticated && session->stream.isStreaming() && session->clientFingerprint) {
      fingerprints.insert(*session->clientFingerprint);
    }
  }
  return fingerprints.size();
}

void CompanionServerRuntime::broadcastSessionLockState(bool isLocked) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Copied out before sending, because send closes a session that has no key and that would change
  // the map during the loop.
  std::vector<SessionPointer> interested;
  for (const auto& [id, session] : sessions_) {
    if (session->isAuthenticated &&
        session->negotiatedCapabilities.count(protocol::CompanionCapability::sessionLockState) != 0) {
      interested.push_back(session);
    }
  }
  for (const auto& session : interested) {
    send(protocol::CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::sessionLockState>({isLocked}),
         session);
  }
}

}  // namespace tandrel::runtime
