/*
 * Creates the server runtime and connects it with the listener and the session lock monitor.
 * Handshake progress flows from the runtime to the listener and lock changes from the monitor to
 * the runtime, while the listener asks for pairing status itself. The callbacks built here hold
 * weak pointers, so they keep none of these objects alive.
 */
#include "app/companion_runtime_attachment.h"

#include <utility>

namespace tandrel::app {

std::shared_ptr<runtime::CompanionServerRuntime> attachSecureRuntime(
    network::CompanionListener& listener, runtime::CompanionServerRuntime::Dependencies dependencies,
    std::function<network::CompanionPermissionSnapshot()> permissions) {
  // The listener must already be owned by a shared_ptr, or this throws.
  std::weak_ptr<network::CompanionListener> weakListener = listener.shared_from_this();
  dependencies.handshakeProgressHandler = [weakListener](const base::Uuid& connectionID,
                                                         network::CompanionServerHandshakeProgress progress) {
    if (auto strongListener = weakListener.lock()) strongListener->handleHandshakeProgress(progress, connectionID);
  };
  // Both are taken now because `dependencies` is moved into the runtime below.
  std::weak_ptr<network::SecurePairingCoordinator> weakPairing = dependencies.pairing;
  auto lockMonitor = dependencies.sessionLockMonitor;
  // The runtime installs its own capture and display-change handlers, each
  // holding it weakly.
  auto runtime = runtime::CompanionServerRuntime::create(std::move(dependencies));

  std::weak_ptr<runtime::CompanionServerRuntime> weakRuntime = runtime;
  lockMonitor->setChangeHandler([weakRuntime](bool isLocked) {
    if (auto strongRuntime = weakRuntime.lock()) strongRuntime->broadcastSessionLockState(isLocked);
  });
  listener.setSecureRuntime(runtime);
  // Once the coordinator is gone, pairing reads as closed.
  listener.setPairingStatus([weakPairing] {
    auto pairing = weakPairing.lock();
    return pairing && pairing->isPairingOpen();
  });
  listener.setPermissionSource(std::move(permissions));
  return runtime;
}

}  // namespace tandrel::app
