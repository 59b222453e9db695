#pragma once

#include <functional>
#include <memory>

#include "network/companion_listener.h"
#include "runtime/companion_server_runtime.h"

namespace tandrel::app {

// The last step of composing the companion: builds the server runtime over
// the host services in `dependencies` and ties it to the listener both
// ways. Every closure it installs holds its target weakly, so none keeps
// the runtime or the listener alive; the listener holds the runtime.
//
// `dependencies` carries everything but the handshake progress handler,
// which is the listener's. Main executor only; once per listener.
std::shared_ptr<runtime::CompanionServerRuntime> attachSecureRuntime(
    network::CompanionListener& listener, runtime::CompanionServerRuntime::Dependencies dependencies,
    std::function<network::CompanionPermissionSnapshot()> permissions);

}  // namespace tandrel::app
