#pragma once

#include <cstdint>

namespace tandrel::network {

// How far one connection's handshake has come, as the server runtime reports
// it per connection id to the listener's admission, which moves the
// connection's deadline and ranks it for eviction. Nothing else receives it.
enum class CompanionServerHandshakeProgress : std::uint8_t {
  receivedInitialMessage,
  pairingChallengeIssued,
  pairingCompleted,
  authenticated,
  // Only for the eviction ranking: the connection's first bytes arrived
  // (before any complete message), and a known device was answered with an
  // authenticationChallenge (just before it is sent).
  receivedBytes,
  authenticationChallengeIssued,
};

}  // namespace tandrel::network
