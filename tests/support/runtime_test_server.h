#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/uuid.h"
#include "network/companion_server_handshake_progress.h"
#include "network/connection.h"
#include "network/secure_pairing_coordinator.h"
// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include "platform/asio/asio_executor.h"
#pragma GCC diagnostic pop
#include "runtime/companion_server_runtime.h"
#include "support/device_handshake.h"
#include "support/runtime_test_dependencies.h"

namespace tandrel::testing {

class FakeSecretStore;

// The server runtime on real TCP: a loopback listener on 127.0.0.1 (port
// chosen by the kernel) that, like the companion's listener, sends the
// hello and hands each connection to the runtime, with the real pairing
// coordinator over in-memory stores. Everything runs on a small I/O thread
// pool; the runtime's main executor is one strand, the listener's queue
// another, and each channel gets its own.
class RuntimeTestServer {
 public:
  using Progress = network::CompanionServerHandshakeProgress;

  struct Options {
    // Serves this transfers folder with the real file server instead of the
    // fake (which fileServer() then no longer sees).
    std::optional<std::filesystem::path> transfersFolder;
  };
  using Customize = std::function<void(runtime::CompanionServerRuntime::Dependencies&)>;

  // `customize` may replace neighbours before the runtime is built; a lock
  // monitor put in is wired to the runtime's broadcast.
  explicit RuntimeTestServer(const Customize& customize = {}) : RuntimeTestServer(Options{}, customize) {}
  explicit RuntimeTestServer(Options options, const Customize& customize = {});
  RuntimeTestServer(const RuntimeTestServer&) = delete;
  RuntimeTestServer& operator=(const RuntimeTestServer&) = delete;
  ~RuntimeTestServer();

  std::uint16_t port() const { return port_; }

  // Runs `work` on the main executor and returns its result.
  template <class Work>
  auto onMain(Work work) -> std::invoke_result_t<Work&> {
    using Result = std::invoke_result_t<Work&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
    auto future = task->get_future();
    main_->post([task] { (*task)(); });
    return future.get();
  }

  // Opens an invitation and returns its code.
  std::string openPairing(std::chrono::seconds lifetime = std::chrono::seconds(300));
  // A device the coordinator knows: a random shared key under a fingerprint.
  PairedDeviceKeys addPairedDevice();
  // The lockout text the coordinator's current cooldown gives.
  std::string lockoutText();

  std::size_t sessionCount();
  std::vector<std::pair<base::Uuid, Progress>> progress();
  // Polls (the sessions run on other threads) until `condition` holds on
  // the main executor; false after `limit`.
  bool waitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Main executor only.
  runtime::CompanionServerRuntime& runtime() { return *runtime_; }
  network::SecurePairingCoordinator& coordinator() { return *coordinator_; }
  FakeSessionLockMonitor& lockMonitor() { return *neighbours_.lockMonitor; }
  // Its frame handler may be fed from any thread.
  FakeScreenCapturePipeline& capture() { return *neighbours_.capture; }
  FakeCompanionFileServer& fileServer() { return *neighbours_.fileServer; }
  // The main executor, for neighbours that a test builds on it.
  base::Executor& mainExecutor() { return *main_; }
  // Keeps a neighbour built on the main executor (a capture stack, say) until
  // the runtime is gone, and lets it go before the executor does.
  void releaseAfterRuntime(std::shared_ptr<void> neighbour) { releasedAfterRuntime_.push_back(std::move(neighbour)); }
  FakeSecretStore& secrets() { return *secrets_; }

 private:
  struct Acceptor;

  void acceptNext();
  void admit(std::shared_ptr<network::Connection> connection);
  void handleEvent(const base::Uuid& id, const network::ConnectionEvent& event);

  platform::IoThreadPool pool_;
  std::unique_ptr<platform::AsioStrandExecutor> main_;
  std::unique_ptr<platform::AsioStrandExecutor> listenerQueue_;
  std::unique_ptr<platform::AsioStrandExecutor> background_;
  std::unique_ptr<platform::AsioStrandExecutor> fileQueue_;
  std::shared_ptr<FakeSecretStore> secrets_;
  RuntimeTestNeighbours neighbours_;
  std::shared_ptr<network::SecurePairingCoordinator> coordinator_;
  std::shared_ptr<runtime::CompanionServerRuntime> runtime_;
  std::vector<std::shared_ptr<void>> releasedAfterRuntime_;
  std::unique_ptr<Acceptor> acceptor_;
  std::uint16_t port_ = 0;
  base::Bytes helloUnit_;

  // Main executor only.
  std::map<base::Uuid, std::shared_ptr<network::Connection>> connections_;
  std::vector<std::pair<base::Uuid, Progress>> progress_;
  bool closing_ = false;  // connections accepted from now on are dropped
};

}  // namespace tandrel::testing
