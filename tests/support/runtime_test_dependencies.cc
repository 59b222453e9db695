/*
 * Builds the fakes a test runtime runs on and puts them into the runtime's dependencies. The
 * neighbours and the dependencies share the same objects, so a test sees through its own pointers
 * what the runtime did to them. The other two functions act on finished objects: one links a lock
 * monitor to a runtime, the other enters a paired device in both the secret store and the
 * coordinator's list.
 */
#include "support/runtime_test_dependencies.h"

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/runtime/fake_companion_file_server.h"
#include "fakes/runtime/fake_configuration_reader.h"
#include "fakes/runtime/fake_input_backend.h"
#include "fakes/capture/fake_display_source.h"
#include "fakes/runtime/fake_pasteboard.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "network/companion_identity.h"
#include "network/secret_store.h"
#include "network/secure_pairing_coordinator.h"
#include "platform/icu/icu_unicode_text.h"

namespace tandrel::testing {

RuntimeTestNeighbours makeRuntimeTestNeighbours() {
  // Filled by position, so the order must follow the fields of RuntimeTestNeighbours.
  return {std::make_shared<FakeSessionLockMonitor>(), std::make_shared<FakeScreenCapturePipeline>(),
          std::make_shared<FakeInputBackend>(),
          std::make_shared<runtime::CompanionKeyboardLayoutCache>(platform::makeIcuUnicodeText()),
          std::make_shared<FakeDisplaySource>(), std::make_shared<FakePasteboard>(),
          std::make_shared<FakeCompanionFileServer>()};
}

runtime::CompanionServerRuntime::Dependencies runtimeTestDependencies(const RuntimeTestNeighbours& neighbours,
                                                                      std::shared_ptr<base::UserDefaults> defaults) {
  runtime::CompanionServerRuntime::Dependencies dependencies;
  dependencies.capture = neighbours.capture;
  dependencies.displaySource = neighbours.displaySource;
  // Made afresh here and not part of the neighbours, so each call gives a reader of its own.
  dependencies.configurationStore = std::make_shared<FakeConfigurationReader>();
  dependencies.streamActivity = std::make_shared<runtime::CompanionStreamActivityStore>(std::move(defaults));
  dependencies.fileServer = neighbours.fileServer;
  dependencies.sessionLockMonitor = neighbours.lockMonitor;
  dependencies.pasteboard = neighbours.pasteboard;
  dependencies.inputBackend = neighbours.inputBackend;
  dependencies.keyboardLayout = neighbours.keyboardLayout;
  return dependencies;
}

void forwardLockChanges(runtime::SessionLockMonitor& monitor,
                        const std::shared_ptr<runtime::CompanionServerRuntime>& runtime) {
  // The runtime is given its monitor as a dependency, so a strong pointer here could keep both
  // alive in a cycle. Once the runtime is gone, a change is dropped.
  monitor.setChangeHandler([weak = std::weak_ptr(runtime)](bool isLocked) {
    if (auto strong = weak.lock()) strong->broadcastSessionLockState(isLocked);
  });
}

PairedDeviceKeys addPairedDevice(FakeSecretStore& secrets, network::SecurePairingCoordinator& coordinator) {
  auto devicePublicKey = base::crypto::randomBytes(32);
  auto sharedKey = base::crypto::randomBytes(32);
  PairedDeviceKeys keys;
  // The fingerprint links the two records: it ends the secret's name and identifies the entry in
  // the client list, so both must use the same one.
  keys.fingerprint = network::CompanionIdentity::fingerprint(*devicePublicKey);
  std::copy(sharedKey->begin(), sharedKey->end(), keys.sharedKey.begin());
  secrets.put(std::string(network::kPairingKeyPrefix) + keys.fingerprint, *sharedKey);
  // The list is copied, extended and assigned back whole, which keeps devices added earlier. It is
  // dereferenced, so it must already hold a value, even if an empty list.
  auto clients = *coordinator.pairedClients();
  clients.push_back({"iPad", keys.fingerprint, *devicePublicKey, base::Date{}});
  coordinator.pairedClients() = std::move(clients);
  return keys;
}

}  // namespace tandrel::testing
