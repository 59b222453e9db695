#pragma once

#include <cstdint>

namespace tandrel::network {

// How far one connection's handshake has come, as the server runtime reports
// it per connection id to the listener's admission, which moves the
// connection's deadline. Nothing else receives it.
enum class CompanionServerHandshakeProgress : std::uint8_t {
  receivedInitialMessage,
  pairingChallengeIssued,
  pairingCompleted,
  authenticated,
};

}  // namespace tandrel::network
