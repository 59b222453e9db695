#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "protocol/companion_hello.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"
#include "support/device_handshake.h"

namespace tandrel::testing {

// A device over real TCP to 127.0.0.1, for end-to-end tests of the server
// runtime. Blocking calls on the test thread; every read gives up after
// `timeout` so a silent server fails the test instead of hanging it.
class DeviceClient {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Connects and reads the hello. Null (with the reason in `error`) on failure.
  static std::unique_ptr<DeviceClient> connect(std::uint16_t port, std::string* error = nullptr);
  // The same to another IPv4 address (a tailnet address in a test's namespace).
  static std::unique_ptr<DeviceClient> connectTo(const std::string& ipv4Address, std::uint16_t port,
                                                 std::string* error = nullptr);
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;
  ~DeviceClient();

  const protocol::CompanionHello& hello() const { return hello_; }
  DeviceHandshake& handshake() { return handshake_; }

  // ---- Units ----
  bool sendBytes(base::ByteView bytes);
  bool sendPlain(const protocol::CompanionPlainMessage& message);
  // The next unit's body; "closed" at the end of the stream, "timeout".
  base::Expected<base::Bytes, std::string> readUnitBody(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The same into `body`, whose memory is reused: for a reader of many
  // megabyte units.
  base::Expected<void, std::string> readUnitBodyInto(base::Bytes& body,
                                                     std::chrono::milliseconds timeout = kDefaultTimeout);
  // When the first bytes of the unit read last arrived (its length prefix).
  std::chrono::steady_clock::time_point lastUnitStartedAt() const { return lastUnitStartedAt_; }
  base::Expected<protocol::CompanionPlainMessage, std::string> readPlain(
      std::chrono::milliseconds timeout = kDefaultTimeout);
  // The reason of the next unit when it is a refusal; the error otherwise.
  base::Expected<std::string, std::string> readRejection();

  // ---- Whole steps ----
  // Pairing request, challenge, completion with `code`, acceptance.
  base::Expected<PairedDeviceKeys, std::string> pair(std::string_view code, std::string clientName = "Test iPad");
  // Authentication request, challenge, proof check: the session is keyed.
  base::Expected<void, std::string> authenticate(const PairedDeviceKeys& keys);
  // Authenticates and sends `ready`, then reads sessionAccepted.
  base::Expected<protocol::CompanionSecureMessage, std::string> startSession(
      const PairedDeviceKeys& keys,
      const protocol::CompanionSecureMessage& ready = protocol::CompanionSecureMessage::sessionReady());

  // ---- Sealed messages ----
  bool sendSecure(const protocol::CompanionSecureMessage& message);
  base::Expected<protocol::CompanionSecureMessage, std::string> readSecure(
      std::chrono::milliseconds timeout = kDefaultTimeout);
  // Sends a ping and expects the pong with the same value.
  base::Expected<void, std::string> roundTrip(std::uint64_t value);

  // True when the server ends the stream without sending anything more.
  bool closesWithoutReply(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Leaves as a device does: ends its side of the stream, then reads (and
  // drops) what the server still sends until it closes too, so neither
  // side is reset. False when the server does not close in time.
  bool leave(std::chrono::milliseconds timeout = kDefaultTimeout);

 private:
  explicit DeviceClient(int descriptor) : descriptor_(descriptor) {}
  base::Expected<void, std::string> readExactly(std::uint8_t* out, std::size_t count,
                                                std::chrono::steady_clock::time_point deadline);

  int descriptor_;
  std::chrono::steady_clock::time_point lastUnitStartedAt_;
  protocol::CompanionHello hello_;
  DeviceHandshake handshake_;
};

}  // namespace tandrel::testing
