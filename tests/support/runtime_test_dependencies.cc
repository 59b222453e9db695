#include "support/runtime_test_dependencies.h"

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/runtime/fake_companion_file_server.h"
#include "fakes/runtime/fake_configuration_reader.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "network/companion_identity.h"
#include "network/secret_store.h"

namespace tandrel::testing {

RuntimeTestNeighbours makeRuntimeTestNeighbours() {
  return {std::make_shared<FakeSessionLockMonitor>(), std::make_shared<FakeScreenCapturePipeline>(),
          std::make_shared<FakeCompanionFileServer>()};
}

runtime::CompanionServerRuntime::Dependencies runtimeTestDependencies(const RuntimeTestNeighbours& neighbours,
                                                                      std::shared_ptr<base::UserDefaults> defaults) {
  runtime::CompanionServerRuntime::Dependencies dependencies;
  dependencies.capture = neighbours.capture;
  dependencies.configurationStore = std::make_shared<FakeConfigurationReader>();
  dependencies.streamActivity = std::make_shared<runtime::CompanionStreamActivityStore>(std::move(defaults));
  dependencies.fileServer = neighbours.fileServer;
  dependencies.sessionLockMonitor = neighbours.lockMonitor;
  return dependencies;
}

void forwardLockChanges(runtime::SessionLockMonitor& monitor,
                        const std::shared_ptr<runtime::CompanionServerRuntime>& runtime) {
  monitor.setChangeHandler([weak = std::weak_ptr(runtime)](bool isLocked) {
    if (auto strong = weak.lock()) strong->broadcastSessionLockState(isLocked);
  });
}

PairedDeviceKeys addPairedDevice(FakeSecretStore& secrets) {
  auto devicePublicKey = base::crypto::randomBytes(32);
  auto sharedKey = base::crypto::randomBytes(32);
  PairedDeviceKeys keys;
  keys.fingerprint = network::CompanionIdentity::fingerprint(*devicePublicKey);
  std::copy(sharedKey->begin(), sharedKey->end(), keys.sharedKey.begin());
  secrets.put(std::string(network::kPairingKeyPrefix) + keys.fingerprint, *sharedKey);
  return keys;
}

}  // namespace tandrel::testing
