#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/manual_executor.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/held_executor.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/capture/fake_display_source.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/network/in_memory_connection.h"
#include "fakes/runtime/fake_input_backend.h"
#include "fakes/runtime/fake_pasteboard.h"
#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "fakes/runtime/fake_session_lock_monitor.h"
#include "network/companion_identity.h"
#include "network/pairing_metadata_store.h"
#include "network/secret_store.h"
#include "platform/icu/localized_standard_order.h"
#include "protocol/companion_secure_frame_codec.h"
#include "runtime/companion_server_runtime.h"
#include "support/device_handshake.h"
#include "support/runtime_test_dependencies.h"
#include "support/secure_units.h"

namespace tandrel::testing {

// The server runtime on virtual time: every queue is a manual executor of
// one scheduler, every connection an in-memory one whose peer is the test.
class RuntimeHarness {
 public:
  using Progress = network::CompanionServerHandshakeProgress;

  // One device on one in-memory connection.
  struct Device {
    base::Uuid id;
    std::shared_ptr<InMemoryConnection> connection;
    DeviceHandshake handshake;
    std::size_t unitsRead = 0;
  };

  // Lets a test replace neighbours before the runtime is built.
  using Customize = std::function<void(runtime::CompanionServerRuntime::Dependencies&, base::ManualScheduler&)>;

  explicit RuntimeHarness(const Customize& customize = {})
      : main_(scheduler_.makeExecutor()),
        listenerQueue_(scheduler_.makeExecutor()),
        secrets_(std::make_shared<FakeSecretStore>()),
        defaults_(std::make_shared<InMemoryUserDefaults>()),
        neighbours_(makeRuntimeTestNeighbours()),
        lockMonitor(neighbours_.lockMonitor),
        capture(neighbours_.capture),
        inputBackend(neighbours_.inputBackend),
        keyboardLayout(neighbours_.keyboardLayout),
        displaySource(neighbours_.displaySource),
        pasteboard(neighbours_.pasteboard) {
    coordinator = network::SecurePairingCoordinator::create(
        {secrets_, std::make_shared<network::UserDefaultsPairingMetadataStore>(defaults_), &wallClock, &main_,
         &keyring_, platform::localizedStandardLess});
    coordinator->loadIdentity();
    run();

    auto dependencies = runtimeTestDependencies(neighbours_, defaults_);
    dependencies.mainExecutor = &main_;
    base::ManualScheduler& scheduler = scheduler_;
    dependencies.makeChannelQueue = [&scheduler]() -> std::shared_ptr<base::Executor> {
      return {&scheduler.makeExecutor(), [](base::Executor*) {}};  // owned by the scheduler
    };
    dependencies.clock = &scheduler_;
    dependencies.wallClock = &wallClock;
    dependencies.pairing = coordinator;
    dependencies.handshakeProgressHandler = [this](const base::Uuid& id, Progress progress) {
      progress_.emplace_back(id, progress);
      if (onProgress) onProgress(id, progress);
    };
    dependencies.accessibilityTrusted = [this] { return accessibilityTrusted; };
    dependencies.randomBytes = [this](std::size_t count) {
      if (fixedServerNonce) return protocol::CompanionSecureFrameCodec::Result<base::Bytes>(*fixedServerNonce);
      return protocol::CompanionSecureFrameCodec::randomBytes(count);
    };
    if (customize) customize(dependencies, scheduler_);
    runtime = runtime::CompanionServerRuntime::create(std::move(dependencies));
    forwardLockChanges(*lockMonitor, runtime);
  }

  // Everything due runs, the secret store's calls too unless holdsKeyring.
  void run() {
    do {
      scheduler_.runUntilIdle();
    } while (!holdsKeyring && keyring_.release() > 0);
  }
  // The secret-store calls held so far return (and what they start).
  void releaseKeyring() {
    while (keyring_.release() > 0) scheduler_.runUntilIdle();
  }
  std::size_t heldKeyringCalls() const { return keyring_.heldCount(); }
  FakeSecretStore& secrets() { return *secrets_; }
  void advance(base::Executor::Duration by) { scheduler_.advance(by); }
  base::ManualScheduler& scheduler() { return scheduler_; }

  // A connection handed over as the listener would: started on the
  // listener's queue, the hello already on its way.
  Device connect() {
    Device device;
    device.id = base::Uuid::random();
    device.connection = InMemoryConnection::create();
    device.connection->start(listenerQueue_, [](const network::ConnectionEvent&) {});
    runtime->acceptConnection(device.id, device.connection);
    run();
    return device;
  }

  // A device whose shared key the pairing coordinator holds.
  PairedDeviceKeys addPairedDevice() { return testing::addPairedDevice(*secrets_, *coordinator); }

  void send(Device& device, const base::Bytes& bytes) {
    device.connection->peerSend(bytes);
    run();
  }
  void sendPlain(Device& device, const protocol::CompanionPlainMessage& message) { send(device, plainUnit(message)); }
  void sendSecure(Device& device, const protocol::CompanionSecureMessage& message) {
    send(device, device.handshake.sealedUnit(message));
  }

  // Units the runtime wrote since the last call, as bodies.
  std::vector<base::Bytes> newBodies(Device& device) {
    std::vector<base::Bytes> bodies;
    const auto sent = device.connection->sentMessages();
    for (; device.unitsRead < sent.size(); ++device.unitsRead) {
      const base::Bytes& unit = sent[device.unitsRead];
      bodies.emplace_back(unit.begin() + protocol::CompanionSecureFrameCodec::kLengthPrefixSize, unit.end());
    }
    return bodies;
  }
  std::vector<protocol::CompanionPlainMessage> newPlain(Device& device) {
    std::vector<protocol::CompanionPlainMessage> messages;
    for (const auto& body : newBodies(device)) {
      auto message = protocol::CompanionPlainMessage::decode(base::asText(body));
      EXPECT_TRUE(message.hasValue());
      if (message) messages.push_back(std::move(*message));
    }
    return messages;
  }
  std::vector<protocol::CompanionSecureMessage> newSecure(Device& device) {
    std::vector<protocol::CompanionSecureMessage> messages;
    for (const auto& body : newBodies(device)) {
      auto message = device.handshake.open(body);
      EXPECT_TRUE(message.hasValue()) << (message ? "" : message.error());
      if (message) messages.push_back(std::move(*message));
    }
    return messages;
  }

  // Runs the authentication request; the device's side is keyed after it.
  void authenticate(Device& device, const PairedDeviceKeys& keys) {
    sendPlain(device, device.handshake.authenticationRequest(keys.fingerprint));
    auto replies = newPlain(device);
    ASSERT_EQ(replies.size(), 1u);
    const auto* challenge = replies[0].payloadIf<protocol::CompanionAuthenticationChallenge>();
    ASSERT_NE(challenge, nullptr) << replies[0].type();
    ASSERT_TRUE(device.handshake.acceptChallenge(*challenge, keys).hasValue());
  }
  // Authenticates and sends `ready`; returns what came back.
  std::vector<protocol::CompanionSecureMessage> startSession(
      Device& device, const PairedDeviceKeys& keys,
      const protocol::CompanionSecureMessage& ready = protocol::CompanionSecureMessage::sessionReady()) {
    authenticate(device, keys);
    sendSecure(device, ready);
    return newSecure(device);
  }

  // The authentication request with a ready sealed by the key it makes
  // behind it, for one write: the device knows the server nonce in advance
  // (fixedServerNonce is set), so it can seal its ready before the
  // challenge arrives. The device's side is keyed after it.
  struct RequestWithReady {
    base::Bytes units;
    base::crypto::Key32 key;
  };
  RequestWithReady requestWithReadyBehind(Device& device, const PairedDeviceKeys& keys) {
    const base::Bytes clientNonce(32, 0x21), serverNonce(32, 0x42);
    fixedServerNonce = serverNonce;
    RequestWithReady result;
    result.units = plainUnit(device.handshake.authenticationRequest(keys.fingerprint, clientNonce));
    result.key = deriveSessionKey(keys.sharedKey, clientNonce, serverNonce);
    const auto proof =
        protocol::CompanionSecureFrameCodec::serverProof(result.key, keys.fingerprint, clientNonce, serverNonce);
    EXPECT_TRUE(device.handshake.acceptChallenge({serverNonce, base::Bytes(proof.begin(), proof.end())}, keys)
                    .hasValue());
    const base::Bytes ready = device.handshake.sealedUnit(protocol::CompanionSecureMessage::sessionReady());
    result.units.insert(result.units.end(), ready.begin(), ready.end());
    return result;
  }

  // What the companion answers to requestWithReadyBehind: the plain
  // challenge, then sessionAccepted sealed with `key` at sequence 0.
  void expectChallengeThenAccepted(Device& device, const base::crypto::Key32& key) {
    const auto bodies = newBodies(device);
    ASSERT_EQ(bodies.size(), 2u);
    auto challenge = protocol::CompanionPlainMessage::decode(base::asText(bodies[0]));
    ASSERT_TRUE(challenge.hasValue());
    EXPECT_NE(challenge->payloadIf<protocol::CompanionAuthenticationChallenge>(), nullptr) << challenge->type();
    auto accepted = protocol::CompanionSecureFrameCodec::open(bodies[1], key, 0);
    ASSERT_TRUE(accepted.hasValue());
    EXPECT_EQ(accepted->kind(), protocol::CompanionSecureMessageKind::sessionAccepted);
    EXPECT_EQ(progressOf(device), (std::vector<Progress>{Progress::receivedBytes, Progress::receivedInitialMessage,
                                                         Progress::authenticationChallengeIssued,
                                                         Progress::authenticated}));
  }

  // A new connection whose session asked for every capability extension.
  Device readySession(const PairedDeviceKeys& keys) {
    auto device = connect();
    startSession(device, keys, protocol::CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
    return device;
  }
  // Sends one sealed message; what came back.
  std::vector<protocol::CompanionSecureMessage> exchange(Device& device,
                                                         const protocol::CompanionSecureMessage& message) {
    sendSecure(device, message);
    return newSecure(device);
  }

  const std::vector<std::pair<base::Uuid, Progress>>& progress() const { return progress_; }
  std::vector<Progress> progressOf(const Device& device) const {
    std::vector<Progress> reported;
    for (const auto& [id, progress] : progress_) {
      if (id == device.id) reported.push_back(progress);
    }
    return reported;
  }

 private:
  base::ManualScheduler scheduler_;
  base::ManualExecutor& main_;
  base::ManualExecutor& listenerQueue_;
  HeldExecutor keyring_;  // the secret store's queue
  base::ManualExecutor::Scope onMain_{main_};  // the test body calls as the listener would
  std::shared_ptr<FakeSecretStore> secrets_;
  std::shared_ptr<InMemoryUserDefaults> defaults_;
  RuntimeTestNeighbours neighbours_;
  std::vector<std::pair<base::Uuid, Progress>> progress_;

 public:
  FakeWallClock wallClock;
  std::shared_ptr<FakeSessionLockMonitor> lockMonitor;
  std::shared_ptr<FakeScreenCapturePipeline> capture;
  std::shared_ptr<FakeInputBackend> inputBackend;
  std::shared_ptr<runtime::CompanionKeyboardLayoutCache> keyboardLayout;
  std::shared_ptr<FakeDisplaySource> displaySource;
  std::shared_ptr<FakePasteboard> pasteboard;
  std::shared_ptr<network::SecurePairingCoordinator> coordinator;
  std::shared_ptr<runtime::CompanionServerRuntime> runtime;
  std::function<void(const base::Uuid&, Progress)> onProgress;
  bool accessibilityTrusted = true;
  // Secret-store calls wait for releaseKeyring(), as a keyring waiting for
  // its password would keep them.
  bool holdsKeyring = false;
  std::optional<base::Bytes> fixedServerNonce;  // the server nonce of every challenge, when set
};

}  // namespace tandrel::testing
