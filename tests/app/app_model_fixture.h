/*
 * Sets up an app model on a fake platform, secret store and connections, and plays the paired
 * device at the other end. model_ is null until build() or fresh() has run; listen() then brings
 * the listeners up, and authenticate() or startDeviceStream() adds a device with an open session.
 * Queued work moves when a helper drains it: run() empties the scheduler, and runWithKeyring()
 * also releases the background calls.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "app/companion_app_model.h"
#include "fakes/app/fake_companion_app_platform.h"
#include "fakes/network/fake_secret_store.h"
#include "fakes/network/in_memory_connection.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"
#include "support/device_handshake.h"
#include "support/runtime_test_dependencies.h"
#include "support/secure_units.h"

namespace tandrel::app {

using State = network::CompanionListenerState::Kind;

inline const network::LocalTailnetAddress kTailnet{"100.64.1.2", "tailscale0"};

class AppModelTest : public ::testing::Test {
 public:
  // A new machine and a new model, for each case of a table.
  void fresh() {
    // The old model goes first, as it was created on the platform replaced in the next line.
    model_.reset();
    platform_ = std::make_unique<testing::FakeCompanionAppPlatform>();
    secrets_ = std::make_shared<testing::FakeSecretStore>();
    build();
  }
  void build(CompanionAppModel::Given given = {}) {
    // Only what the test left empty is filled from the fakes. startDeviceStream() still pairs
    // through secrets_, even when the test gave a store of its own.
    if (!given.defaults) given.defaults = platform_->defaults;
    if (!given.secretStore) given.secretStore = secrets_;
    model_ = CompanionAppModel::create(*platform_, std::move(given));
  }
  void run() { platform_->scheduler.runUntilIdle(); }
  // Runs, letting the secret store's calls return too.
  void runWithKeyring() {
    // A released call may queue new work, and that work may call the store again, so the two
    // alternate until nothing was left to release.
    do {
      run();
    } while (platform_->background.release() > 0);
  }
  // One first-launch tick to its end; the relaunch probe runs on a thread
  // of its own.
  bool tick() {
    bool done = false;
    model_->firstLaunchTick([&] { done = true; });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Real time, since run() cannot move the probe's thread forward: the scheduler is drained
    // about every millisecond for up to 5 seconds. False means the tick did not finish in that
    // time.
    while (!done && std::chrono::steady_clock::now() < deadline) {
      run();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done;
  }
  State state() { return model_->listener()->state()->kind; }
  std::size_t socketsMade() { return platform_->sockets->made().size(); }
  // Bootstrapped, identity loaded, ready on every tailnet address.
  void listen(std::vector<network::LocalTailnetAddress> addresses = {kTailnet}) {
    // The order counts: the addresses are in place before bootstrap() starts, run() lets the
    // queued start-up work go ahead before the identity load is finished, and the listeners become
    // ready last.
    platform_->resolver->setAddresses(std::move(addresses));
    model_->bootstrap();
    run();
    platform_->finishIdentityLoad();
    platform_->makeListenersReady();
  }

  // A paired device with an authenticated session on the model's runtime,
  // handed to it directly or admitted by the listener (which counts it and
  // greets it first).
  struct Device {
    std::shared_ptr<testing::InMemoryConnection> connection;
    testing::DeviceHandshake handshake;
    // How many of the connection's sent messages are dealt with already. authenticate() sets it
    // past the challenge, so later messages begin at this index.
    std::size_t unitsRead = 0;
  };
  enum class Route { runtime, listener };
  void authenticate(Device& device, const testing::PairedDeviceKeys& keys, Route route = Route::runtime) {
    // The listener's greeting comes before the challenge, so two messages are expected on that
    // route and one on the other.
    const std::size_t greetings = route == Route::listener ? 1 : 0;
    if (route == Route::listener) {
      device.connection = testing::InMemoryConnection::create(network::NetworkEndpoint::hostPort("100.64.0.2", 51000),
                                                              network::NetworkEndpoint::hostPort(kTailnet.address, 0));
      // The first socket made takes the connection, so listen() has to come before this route.
      platform_->sockets->made().front()->accept(device.connection);
    } else {
      device.connection = testing::InMemoryConnection::create();
      // No listener starts the connection on this route, so it is started here before the runtime
      // gets it; the handler ignores its events.
      device.connection->start(platform_->queue, [](const network::ConnectionEvent&) {});
      model_->secureRuntime()->acceptConnection(base::Uuid::random(), device.connection);
    }
    run();
    device.connection->peerSend(testing::plainUnit(device.handshake.authenticationRequest(keys.fingerprint)));
    runWithKeyring();
    const auto sent = device.connection->sentMessages();
    // On failure ASSERT_* leaves this function only, not the calling test, and it needs a function
    // that returns void.
    ASSERT_EQ(sent.size(), greetings + 1);
    device.unitsRead = sent.size();
    // The last message is the challenge on both routes. Its length prefix is cut off, as the
    // decoder takes the bare message.
    auto challenge = protocol::CompanionPlainMessage::decode(
        base::asText(base::ByteView(sent.back()).subspan(protocol::CompanionSecureFrameCodec::kLengthPrefixSize)));
    ASSERT_TRUE(challenge);
    const auto* payload = challenge->payloadIf<protocol::CompanionAuthenticationChallenge>();
    ASSERT_NE(payload, nullptr);
    ASSERT_TRUE(device.handshake.acceptChallenge(*payload, keys).hasValue());
  }
  void sendSecure(Device& device, const protocol::CompanionSecureMessage& message) {
    device.connection->peerSend(device.handshake.sealedUnit(message));
    run();
  }
  // A newly paired device's session asks for a stream at 30 fps, 2 Mbit/s.
  void startDeviceStream(Device& device, Route route = Route::runtime) {
    // The device has to be paired before it authenticates, as its keys supply the fingerprint sent
    // in the request.
    const auto keys = testing::addPairedDevice(*secrets_, *model_->pairing());
    run();
    authenticate(device, keys, route);
    sendSecure(device, protocol::CompanionSecureMessage::sessionReady());
    requestStream(device);
  }
  void requestStream(Device& device) {
    protocol::CompanionStreamRequest request;
    // A new random ID for each request, so a test can ask twice on one device and tell the two
    // apart.
    request.requestID = protocol::CompanionRequestID::random();
    request.framesPerSecond = 30;
    request.bitrate = 2'000'000;
    using Kind = protocol::CompanionSecureMessageKind;
    sendSecure(device, protocol::CompanionSecureMessage::make<Kind::startStream>(request));
  }

  ~AppModelTest() override { model_.reset(); }

  // The fakes stand before model_, so they are made first and destroyed after it.
  std::unique_ptr<testing::FakeCompanionAppPlatform> platform_ = std::make_unique<testing::FakeCompanionAppPlatform>();
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  std::shared_ptr<CompanionAppModel> model_;
};

}  // namespace tandrel::app
