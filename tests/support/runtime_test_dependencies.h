#pragma once

#include <memory>

#include "base/user_defaults.h"
#include "runtime/companion_server_runtime.h"
#include "support/device_handshake.h"

namespace tandrel::testing {

class FakeSecretStore;
class FakeSessionLockMonitor;
class FakeScreenCapturePipeline;
class FakeInputBackend;
class FakeDisplaySource;
class FakePasteboard;
class FakeCompanionFileServer;

// The fakes a test runtime is built over, for the test to inspect.
struct RuntimeTestNeighbours {
  std::shared_ptr<FakeSessionLockMonitor> lockMonitor;
  std::shared_ptr<FakeScreenCapturePipeline> capture;
  std::shared_ptr<FakeInputBackend> inputBackend;
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> keyboardLayout;  // empty tables
  std::shared_ptr<FakeDisplaySource> displaySource;
  std::shared_ptr<FakePasteboard> pasteboard;
  std::shared_ptr<FakeCompanionFileServer> fileServer;
};

// Dependencies with a fake for every neighbouring service; the caller adds
// the executors, the clocks, the pairing coordinator and the handlers.
runtime::CompanionServerRuntime::Dependencies runtimeTestDependencies(const RuntimeTestNeighbours& neighbours,
                                                                      std::shared_ptr<base::UserDefaults> defaults);
RuntimeTestNeighbours makeRuntimeTestNeighbours();

// Hands every lock change to the runtime's broadcast, holding it weakly.
void forwardLockChanges(runtime::SessionLockMonitor& monitor,
                        const std::shared_ptr<runtime::CompanionServerRuntime>& runtime);

// A device the coordinator knows: a random shared key stored under the
// fingerprint of a random device key, and the device in its list. On the
// coordinator's executor.
PairedDeviceKeys addPairedDevice(FakeSecretStore& secrets, network::SecurePairingCoordinator& coordinator);

}  // namespace tandrel::testing
