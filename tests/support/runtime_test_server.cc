/*
 * Runs the server runtime behind a loopback TCP listener. A socket is accepted on the listener
 * queue and posted to the main executor, where it gets an id, is started and, once ready, is sent
 * the hello and given to the runtime. Connection events come back to the main executor by the same
 * kind of post, so the connection map and the closing flag need no lock. The public calls that
 * return a result run their work there and block, so they must come from a thread outside that
 * executor.
 */
#include "support/runtime_test_server.h"

#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#pragma GCC diagnostic pop

#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "network/pairing_metadata_store.h"
#include "platform/asio/tcp_connection.h"
#include "platform/icu/localized_standard_order.h"
#include "platform/linuxfs/linux_companion_file_server.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_hello.h"

namespace tandrel::testing {

// Binds to port 0 on the loopback address, which makes the kernel pick a free port, and ties the
// acceptor's handlers to the given queue's strand.
struct RuntimeTestServer::Acceptor {
  explicit Acceptor(platform::AsioStrandExecutor& queue)
      : acceptor(queue.strand(), asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
  asio::ip::tcp::acceptor acceptor;  // used on the listener queue only
};

RuntimeTestServer::RuntimeTestServer(Options options, const Customize& customize)
    : pool_(3),
      main_(pool_.makeStrand()),
      listenerQueue_(pool_.makeStrand()),
      background_(pool_.makeStrand()),
      fileQueue_(pool_.makeStrand()),
      secrets_(std::make_shared<FakeSecretStore>()),
      neighbours_(makeRuntimeTestNeighbours()) {
  auto defaults = std::make_shared<InMemoryUserDefaults>();
  coordinator_ = network::SecurePairingCoordinator::create(
      {secrets_, std::make_shared<network::UserDefaultsPairingMetadataStore>(defaults),
       &base::SystemWallClock::shared(), main_.get(), background_.get(), platform::localizedStandardLess});
  std::promise<void> loaded;
  // The identity has to be loaded before the hello below takes its fingerprint. Waiting for the
  // callback also keeps `loaded` alive while the lambdas refer to it.
  main_->post([this, &loaded] { coordinator_->loadIdentity([&loaded] { loaded.set_value(); }); });
  loaded.get_future().wait();

  platform::IoThreadPool& pool = pool_;
  auto dependencies = runtimeTestDependencies(neighbours_, defaults);
  dependencies.mainExecutor = main_.get();
  // Each call makes a new strand, so one channel's work stays in order without holding up
  // another's.
  dependencies.makeChannelQueue = [&pool]() -> std::shared_ptr<base::Executor> { return pool.makeStrand(); };
  dependencies.clock = &base::SystemClock::shared();
  dependencies.wallClock = &base::SystemWallClock::shared();
  dependencies.pairing = coordinator_;
  dependencies.handshakeProgressHandler = [this](const base::Uuid& id, Progress progress) {
    progress_.emplace_back(id, progress);
  };
  dependencies.accessibilityTrusted = [] { return true; };
  if (options.transfersFolder) {
    // Set before `customize` runs, so a file server put in there still wins over this one.
    dependencies.fileServer = platform::makeLinuxCompanionFileServer(*fileQueue_, *main_, options.transfersFolder);
  }
  if (customize) customize(dependencies);
  // Taken after `customize`, to get the monitor that is really used, and before the dependencies
  // are moved away.
  std::shared_ptr<runtime::SessionLockMonitor> lockMonitor = dependencies.sessionLockMonitor;
  runtime_ = runtime::CompanionServerRuntime::create(std::move(dependencies));
  onMain([this, lockMonitor] {
    forwardLockChanges(*lockMonitor, runtime_);
    const auto& identity = coordinator_->identity();
    protocol::CompanionHello hello("Test Mac", identity ? identity->fingerprint() : std::string(),
                                   protocol::advertisedCapabilities(true), true);
    // Encoded once and sent to every connection; if the encoding fails, the unit is empty.
    auto unit = hello.encodedFrame();
    helloUnit_ = unit ? *unit : base::Bytes{};
  });

  acceptor_ = std::make_unique<Acceptor>(*listenerQueue_);
  // The port asked for was 0, so the real one has to be read back from the bound socket.
  port_ = acceptor_->acceptor.local_endpoint().port();
  // Accepting starts last, when the runtime and the hello that a connection needs are in place.
  asio::post(listenerQueue_->strand(), [this] { acceptNext(); });
}

RuntimeTestServer::~RuntimeTestServer() {
  onMain([this] {
    // Set on the executor where admit() reads it, so a socket accepted earlier but admitted after
    // this is cancelled instead of reaching the runtime.
    closing_ = true;
    runtime_->stop();
    for (auto& [id, connection] : connections_) connection->cancel();
    connections_.clear();
  });
  std::promise<void> closed;
  asio::post(listenerQueue_->strand(), [this, &closed] {
    asio::error_code ignored;
    // Closing ends the pending accept with an error, on which acceptNext() does not start another.
    // It happens on the listener queue because the acceptor is used only there.
    acceptor_->acceptor.close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  onMain([this] {
    runtime_.reset();
    coordinator_.reset();
  });
  // Only now, with the server's hold on the runtime given up, may the neighbours kept for it go;
  // the executors they were built on still exist.
  releasedAfterRuntime_.clear();
  // The closing goes on in the channels' and connections' queues and in what
  // they post back; none of it may outlive the queues it posts to.
  pool_.drain();
}

// On the listener queue.
void RuntimeTestServer::acceptNext() {
  acceptor_->acceptor.async_accept([this](const asio::error_code& error, asio::ip::tcp::socket socket) {
    if (error) return;  // closed
    std::shared_ptr<network::Connection> connection = platform::makeTcpConnection(std::move(socket));
    main_->post([this, connection] { admit(connection); });
    // Each accept starts the next, so one is pending at a time until an error ends the chain.
    acceptNext();
  });
}

void RuntimeTestServer::admit(std::shared_ptr<network::Connection> connection) {
  // Accepted while the server shuts down: the runtime may already be gone.
  if (closing_) {
    connection->cancel();
    return;
  }
  const base::Uuid id = base::Uuid::random();
  // Entered before start(), so that even the first event finds its connection.
  connections_[id] = connection;
  base::Executor& main = *main_;
  connection->start(*listenerQueue_, [this, &main, id](const network::ConnectionEvent& event) {
    // The event is copied into the post, since handleEvent() runs later, after the reference given
    // here may have ended.
    main.post([this, id, event] { handleEvent(id, event); });
  });
}

void RuntimeTestServer::handleEvent(const base::Uuid& id, const network::ConnectionEvent& event) {
  auto found = connections_.find(id);
  // Events still queued after a connection was erased, or after the destructor cleared the map,
  // stop here and so never touch a runtime that is gone.
  if (found == connections_.end()) return;
  switch (event.kind) {
    case network::ConnectionEvent::Kind::ready:
      // Sent before the runtime gets the connection, so the hello goes ahead of anything the
      // runtime sends.
      found->second->send(helloUnit_, [](std::optional<std::string>) {});
      runtime_->acceptConnection(id, found->second);
      break;
    case network::ConnectionEvent::Kind::failed:
    case network::ConnectionEvent::Kind::cancelled:
      connections_.erase(found);
      runtime_->connectionDidClose(id);
      break;
  }
}

std::string RuntimeTestServer::openPairing(std::chrono::seconds lifetime) {
  return onMain([this, lifetime] {
    auto invitation = coordinator_->beginPairing(std::nullopt, lifetime);
    // An empty code means that no invitation could be opened.
    return invitation ? invitation->verificationCode : std::string();
  });
}

PairedDeviceKeys RuntimeTestServer::addPairedDevice() {
  return onMain([this] { return testing::addPairedDevice(*secrets_, *coordinator_); });
}

std::string RuntimeTestServer::lockoutText() {
  return onMain([this] {
    const auto& until = coordinator_->cooldownUntil();
    // Empty when there is no cooldown.
    return until ? network::SecurePairingError::rateLimited(*until).errorDescription() : std::string();
  });
}

std::size_t RuntimeTestServer::sessionCount() {
  return onMain([this] { return runtime_->sessionCount(); });
}

std::vector<std::pair<base::Uuid, RuntimeTestServer::Progress>> RuntimeTestServer::progress() {
  return onMain([this] { return progress_; });
}

bool RuntimeTestServer::waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the deadline, so it runs at least once even with a limit of
  // zero. onMain() takes a copy each time, so state the condition holds by value does not carry
  // over between polls.
  while (!onMain(condition)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tandrel::testing
