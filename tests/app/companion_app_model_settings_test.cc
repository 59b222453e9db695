// The settings setters, the pairing code, the pairing link and forgetting
// a device, on the model over fakes; the link is drawn and read back by
// zbarimg.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "app/app_model_fixture.h"
#include "app/companion_configuration_store.h"
#include "platform/qrencode/pairing_qr_image.h"
#include "protocol/companion_plain_message.h"
#include "support/device_handshake.h"
#include "support/runtime_test_dependencies.h"
#include "support/secure_units.h"
#include "support/test_environment.h"
#include "support/zbar_decode.h"
#include "fakes/network/in_memory_connection.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

// Held as a std::string for comparison with the model's error, which is an optional string.
const std::string kPortText(kInvalidPortText);

// Each setter has two results to check: the settings the model publishes and those that reach the
// defaults. They are read separately because they can differ when a write fails.
class AppModelSettingsTest : public AppModelTest {
 protected:
  // What the model works with now, whether or not it was written to the defaults.
  CompanionConfiguration current() { return model_->configurationStore().current(); }
  // What a fresh store reads back from the defaults.
  CompanionConfiguration stored() { return CompanionConfigurationStore(platform_->defaults).current(); }
};

// A port is decimal digits with an optional plus sign, from 1 to 65535, and nothing else may stand
// in the text. One bad field refuses the whole change, so the name sent with it is not saved
// either.
TEST_F(AppModelSettingsTest, PortTextsAreParsedStrictly) {
  struct Case {
    const char* text;
    std::optional<std::uint16_t> saved;  // none: refused with the port text
  };
  // "+80" and "00080" both give 80, as leading zeros do not make the number octal. A leading space
  // or a trailing letter is refused rather than skipped. 65536 is one above the range of 16 bits,
  // and the twenty nines overflow even 64 bits.
  const Case cases[] = {
      {"59591", 59591}, {" 59591", std::nullopt}, {"", std::nullopt}, {"65536", std::nullopt},
      {"+80", 80},      {"00080", 80},            {"0", std::nullopt}, {"5959a", std::nullopt},
      {"+", std::nullopt}, {"99999999999999999999", std::nullopt},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::string("\"") + testCase.text + "\"");
    // Each row starts on a new model, so a port saved by one row cannot pass for the result of the
    // next.
    fresh();
    listen();
    // Counted after listening, so the difference shows only what the new settings caused: one
    // address, hence one more socket for a restart.
    const std::size_t socketsBefore = socketsMade();
    model_->applyNetworkSettings("Studio", testCase.text);
    run();
    if (testCase.saved) {
      EXPECT_FALSE(model_->lastError()->has_value());
      EXPECT_EQ(current().listenPort, *testCase.saved);
      EXPECT_EQ(stored().listenPort, *testCase.saved);
      EXPECT_EQ(stored().bonjourName, "Studio");
      EXPECT_EQ(socketsMade(), socketsBefore + 1) << "restarted on the new port";
      EXPECT_EQ(platform_->sockets->made().back()->port(), *testCase.saved);
    } else {
      EXPECT_EQ(*model_->lastError(), kPortText);
      EXPECT_EQ(current().listenPort, 59590) << "nothing changed";
      // The name was valid, yet it must not be saved while the port is refused.
      EXPECT_NE(current().bonjourName, "Studio");
      EXPECT_EQ(socketsMade(), socketsBefore) << "not restarted";
    }
  }
}

TEST_F(AppModelSettingsTest, ABlankNameIsSavedAsComputer) {
  build();
  // Three spaces leave nothing once trimmed, so the fallback name is used. The port text is valid,
  // because a bad one would refuse the name as well.
  model_->applyNetworkSettings("   ", "59590");
  EXPECT_EQ(current().bonjourName, "Computer");
  EXPECT_EQ(stored().bonjourName, "Computer");
}

// Both numbers are checked before anything is saved, so a valid frame rate is dropped when the
// bitrate beside it is refused.
TEST_F(AppModelSettingsTest, VideoSettingsAreValidatedAndOverflowIsRefused) {
  struct Case {
    // Wide enough to carry values far outside the limits into the setter, where the refusal has to
    // happen.
    std::int64_t framesPerSecond;
    std::int64_t megabits;
    std::optional<std::string> error;
  };
  // 8 Mbit/s is stored as 8'000'000 bits per second. 61 and 51 are the first whole numbers above
  // their limits.
  const Case cases[] = {
      {30, 8, std::nullopt},
      {61, 8, "The frame rate must be between 5 and 60 frames per second."},
      {30, 51, "The bitrate must be between 0.5 and 50 Mbps."},
      // The product does not fit in 64 bits: refused, not wrapped.
      {30, std::numeric_limits<std::int64_t>::max() / 1000, "The bitrate must be between 0.5 and 50 Mbps."},
      {30, std::numeric_limits<std::int64_t>::min(), "The bitrate must be between 0.5 and 50 Mbps."},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(std::to_string(testCase.framesPerSecond) + " fps, " + std::to_string(testCase.megabits) + " Mbit/s");
    fresh();
    model_->saveVideoSettings(testCase.framesPerSecond, testCase.megabits);
    // Compares the optional itself, so the valid row also proves that no error was left behind.
    EXPECT_EQ(*model_->lastError(), testCase.error);
    if (!testCase.error) {
      EXPECT_EQ(stored().preferredFramesPerSecond, 30);
      EXPECT_EQ(stored().videoBitrate, 8'000'000);
    } else {
      EXPECT_EQ(current(), stored()) << "nothing saved";
      // 60 is the value of a new model. The bitrate rows asked for a valid 30, so 60 here means
      // the frame rate was not saved alone.
      EXPECT_EQ(current().preferredFramesPerSecond, 60);
    }
  }
  // The largest value divided by 1000 is about 9.2e15, and a million times that is far above the
  // 64-bit limit of about 9.2e18. The conversion answers with none, so no wrapped number reaches
  // the range check.
  EXPECT_EQ(bitrateFromMegabits(std::numeric_limits<std::int64_t>::max() / 1000), std::nullopt);
}

TEST_F(AppModelSettingsTest, SwitchingConnectionsOffStopsTheListenerAndPersists) {
  build();
  listen();
  ASSERT_EQ(state(), State::ready);
  // The listener stops within the call; no run() is needed before the state is read.
  model_->setListenerEnabled(false);
  EXPECT_EQ(state(), State::stopped);
  EXPECT_FALSE(stored().isListenerEnabled);
  EXPECT_EQ(model_->pairingQRPrerequisites().error(), CompanionPairingQRError::of(CompanionPairingQRError::Kind::serviceOff));
  // Switching on starts a new listener at once. It stays in starting because the fake sockets
  // report ready only when told.
  model_->setListenerEnabled(true);
  EXPECT_EQ(state(), State::starting);
}

// The listener follows the published settings even when the defaults
// cannot be written; the write failure is the error text, after the restart.
TEST_F(AppModelSettingsTest, AFailedWriteStillMovesTheListenerAndShowsTheError) {
  // Each row gives a change with the state and port expected after it. Switching off keeps the
  // port, and the new port must be in use although it could not be stored.
  struct Case {
    const char* name;
    std::function<void(CompanionAppModel&)> change;
    State state;
    std::uint16_t port;
  } cases[] = {
      {"switched off", [](CompanionAppModel& model) { model.setListenerEnabled(false); }, State::stopped, 59590},
      {"another port", [](CompanionAppModel& model) { model.applyNetworkSettings("Studio", "59600"); }, State::ready,
       59600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    listen();
    ASSERT_EQ(state(), State::ready);
    // Set after the listener is up, so only the change under test meets the failure.
    platform_->defaults->failWrites = true;
    c.change(*model_);
    // Sockets are told to report ready in both rows. For the row that switches off, this also
    // shows that nothing brings the listener back.
    platform_->makeListenersReady();
    EXPECT_EQ(state(), c.state);
    EXPECT_EQ(current().listenPort, c.port);
    if (c.state == State::ready) {
      EXPECT_EQ(model_->listener()->state()->port, c.port);
    }
    // The restart itself succeeded, and it must not wipe out the text of the failed write.
    EXPECT_EQ(*model_->lastError(), std::optional<std::string>("writes refused"));
  }
}

TEST_F(AppModelSettingsTest, ThePairingLinkIsDrawnAndReadBackByteForByte) {
  TANDREL_REQUIRE_TOOL("zbarimg");
  build();
  // The space and the ampersand are there to test the escaping: a bare ampersand would end the
  // name and begin another query field.
  model_->applyNetworkSettings("Studio Mac & Co", "59590");
  listen({{"fd7a:115c:a1e0::ab", "tailscale0"}});
  auto content = model_->makePairingQRContent();
  ASSERT_TRUE(content) << content.error().code();
  const auto invitation = *model_->pairing()->activeInvitation();
  ASSERT_TRUE(invitation);
  // The code and the fingerprint differ from run to run, so they come from the model. The IPv6
  // address stands in the link without brackets, and the name becomes Studio%20Mac%20%26%20Co.
  const std::string expected = "tandrel://pair?host=fd7a:115c:a1e0::ab&port=59590&code=" + invitation->verificationCode +
                               "&name=Studio%20Mac%20%26%20Co&fp=" + model_->pairing()->identity()->fingerprint();
  EXPECT_EQ(content->link, expected);
  EXPECT_EQ(content->host, "fd7a:115c:a1e0::ab");
  EXPECT_EQ(content->port, 59590);
  EXPECT_EQ(content->invitationID, invitation->id);
  auto image = platform::makePairingQRImage(content->link);
  ASSERT_TRUE(image);
  // Reading the image back checks the drawn code as well as the string it was made from.
  EXPECT_EQ(testing::zbarDecode(image->png), expected);
}

// A request for the QR keeps the open invitation only if enough time is left to use it. 120 s is
// enough and 60 s is not, so a change of the limit between the two would pass unnoticed here.
TEST_F(AppModelSettingsTest, AQRRequestReusesAnInvitationWithEnoughTimeLeft) {
  struct Case {
    std::chrono::seconds elapsed;
    bool reused;
  };
  const Case cases[] = {{180s, true}, {240s, false}};  // 120 s and 60 s left of 300 s
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.elapsed.count());
    fresh();
    listen();
    model_->createPairingCode();
    ASSERT_FALSE(model_->lastError()->has_value());
    // Copied out of the model, because the second row replaces the invitation it came from.
    const auto first = **model_->pairing()->activeInvitation();
    platform_->wall.advance(testCase.elapsed);
    auto content = model_->makePairingQRContent();
    ASSERT_TRUE(content);
    EXPECT_EQ(content->invitationID == first.id, testCase.reused);
    EXPECT_EQ(content->verificationCode == first.verificationCode, testCase.reused);
    if (!testCase.reused) {
      // A replacement gets the full 300 s from now rather than what was left of the old one.
      EXPECT_EQ(content->expiresAt, platform_->wall.now() + 300s);
    }
  }
}

TEST_F(AppModelSettingsTest, TheHostStaysOnAReadyAddressWhenTheResolverListsANewOneFirst) {
  build();
  listen({{"100.64.1.2", "tailscale0"}});
  platform_->resolver->setAddresses({{"100.64.9.9", "tailscale0"}, {"100.64.1.2", "tailscale0"}});
  auto content = model_->makePairingQRContent();
  ASSERT_TRUE(content);
  EXPECT_EQ(content->host, "100.64.1.2");
}

// Walks through the stages of a launch in order, as each answer depends on what has finished so
// far: no bootstrap, identity still loading, then identity present but no tailnet address.
TEST_F(AppModelSettingsTest, PrerequisitesFollowTheListenerAndTheIdentity) {
  using Kind = CompanionPairingQRError::Kind;
  build();
  EXPECT_EQ(model_->pairingQRPrerequisites().error(), CompanionPairingQRError::of(Kind::starting)) << "no bootstrap";
  model_->bootstrap();
  run();
  EXPECT_EQ(model_->pairingQRPrerequisites().error(), CompanionPairingQRError::of(Kind::starting)) << "loading";
  // With the identity loaded, the missing address becomes the reason given.
  platform_->finishIdentityLoad();
  EXPECT_EQ(model_->pairingQRPrerequisites().error(), CompanionPairingQRError::of(Kind::tailscaleRequired));
  platform_->resolver->setAddresses({kTailnet});
  // The failure is tied to this address and has to be set before the restart that tries to open a
  // socket on it.
  platform_->sockets->failCreation(kTailnet.address, "Address already in use");
  model_->restartListener();
  EXPECT_EQ(*model_->lastError(), "Address already in use");
}

// The key is deleted first, and only then do the session and the list entry go. This order lets a
// failed deletion leave the device paired, with nothing half removed.
TEST_F(AppModelSettingsTest, ForgettingADeviceEndsItsLiveSessionAndDeletesItsKey) {
  build();
  listen();
  const auto keys = testing::addPairedDevice(*secrets_, *model_->pairing());
  run();
  Device device;
  authenticate(device, keys);
  const auto& connection = device.connection;
  ASSERT_EQ(model_->secureRuntime()->sessionCount(), 1u);
  // The store holds other items too, so the check later is for exactly one fewer.
  const std::size_t itemsBefore = secrets_->itemCount();

  const auto client = model_->pairing()->pairedClients()->front();
  model_->forgetPairedClient(client);
  // A plain run() does not carry out keyring work, which holds the test at the point where the
  // deletion is still waiting.
  run();
  EXPECT_FALSE(connection->isCancelled()) << "the key is not deleted yet";
  EXPECT_EQ(model_->pairing()->pairedClients()->size(), 1u);
  runWithKeyring();
  EXPECT_TRUE(connection->isCancelled()) << "the device sees its session end";
  EXPECT_EQ(model_->secureRuntime()->sessionCount(), 0u);
  EXPECT_TRUE(model_->pairing()->pairedClients()->empty());
  EXPECT_EQ(secrets_->itemCount(), itemsBefore - 1) << "its shared key is deleted";
  EXPECT_FALSE(model_->lastError()->has_value());

  // A key the store refuses to delete: nothing changes, the error is shown.
  const auto other = testing::addPairedDevice(*secrets_, *model_->pairing());
  run();
  // Set after the second device is paired, so only the deletion fails.
  secrets_->failDeletes(network::KeychainSecretStoreError::operationFailed(-5));
  model_->forgetPairedClient(model_->pairing()->pairedClients()->front());
  runWithKeyring();
  EXPECT_TRUE(model_->lastError()->has_value());
  EXPECT_EQ(model_->pairing()->pairedClients()->size(), 1u);
  // The first device is already gone, so the remaining entry has to be the second one, still in
  // place.
  EXPECT_EQ(model_->pairing()->pairedClients()->front().fingerprint, other.fingerprint);
}

}  // namespace
}  // namespace tandrel::app
