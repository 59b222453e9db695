// The settings controller over the model on fakes: seeding, Apply, edits
// that outlive outside changes and notifications, and the snapshots.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app_model_fixture.h"
#include "app/companion_configuration_store.h"
#include "app/companion_settings_view.h"
#include "support/runtime_test_dependencies.h"

namespace tandrel::app {
namespace {

class SettingsViewTest : public AppModelTest {
 protected:
  void SetUp() override { build(); }
  void storeBitrate(std::int64_t bitrate) {
    CompanionConfigurationStore store(platform_->defaults);
    auto configuration = store.current();
    configuration.videoBitrate = bitrate;
    ASSERT_TRUE(store.publishAndStore(configuration));
  }
  std::unique_ptr<CompanionSettingsView> view() {
    auto view = std::make_unique<CompanionSettingsView>(model_, CompanionSettingsSeams{});
    view->setOnChange([this] { ++changes_; });
    return view;
  }
  CompanionConfiguration current() { return model_->configurationStore().current(); }
  int changes_ = 0;
};

TEST_F(SettingsViewTest, SeedsTheEditedValuesOnceFromTheStoredConfiguration) {
  struct Case {
    std::int64_t bitrate, megabits;
  };
  for (const Case c : {Case{16'000'000, 16}, Case{1'500'000, 1}, Case{500'000, 0}}) {
    SCOPED_TRACE(c.bitrate);
    model_.reset();
    platform_ = std::make_unique<testing::FakeCompanionAppPlatform>();
    storeBitrate(c.bitrate);
    build();
    auto settings = view();
    EXPECT_EQ(settings->bitrateMbps, c.megabits);
    EXPECT_EQ(settings->framesPerSecond, 60);
    EXPECT_EQ(settings->portText, "59590");
    EXPECT_EQ(settings->bonjourName, current().bonjourName);
  }
  // Saving the 0 seed unchanged is the bitrate error and stores nothing.
  auto settings = view();
  settings->save();
  EXPECT_TRUE(model_->lastError()->has_value());
  EXPECT_EQ(current().videoBitrate, 500'000);
}

TEST_F(SettingsViewTest, ApplyKeepsWhatWasTypedOnErrorAndShowsTheStoredFormOnSuccess) {
  const std::string portError(kInvalidPortText);
  struct Case {
    const char* name;
    const char* port;
    const char* nameAfter;
    const char* portAfter;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"Studio", "abc", "Studio", "abc", portError},
      {"Studio", " 59590", "Studio", " 59590", portError},
      {"Studio", "", "Studio", "", portError},
      {"Studio", "65536", "Studio", "65536", portError},
      {"Studio", "0", "Studio", "0", portError},
      {"Studio", "+080", "Studio", "80", std::nullopt},
      {"Studio", "00080", "Studio", "80", std::nullopt},
      {"   ", "59591", "Computer", "59591", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.name + "\" \"" + c.port + "\"");
    fresh();
    listen();
    auto settings = view();
    settings->bonjourName = c.name;
    settings->portText = c.port;
    settings->applyNetworkSettings();
    run();
    EXPECT_EQ(settings->bonjourName, c.nameAfter);
    EXPECT_EQ(settings->portText, c.portAfter);
    EXPECT_EQ(settings->networkApplyError(), c.error);
    EXPECT_EQ(settings->networkSnapshot().applyError, c.error);
  }
}

TEST_F(SettingsViewTest, ASuccessfulApplyClearsTheEarlierError) {
  listen();
  auto settings = view();
  settings->portText = "abc";
  settings->applyNetworkSettings();
  ASSERT_TRUE(settings->networkApplyError());
  settings->portText = "59592";
  settings->applyNetworkSettings();
  EXPECT_FALSE(settings->networkApplyError());
}

TEST_F(SettingsViewTest, AListenerThatFailsAfterApplyIsShownInTheStatusNotAsAnApplyError) {
  listen();
  auto settings = view();
  settings->portText = "59593";
  settings->applyNetworkSettings();
  run();
  // The new socket finds its port held by another one.
  platform_->sockets->made().back()->emit(network::ConnectionListenerEvent::failed("Address already in use"));
  run();
  EXPECT_FALSE(settings->networkApplyError());
  const auto status = networkStatusText(settings->networkSnapshot().listenerState);
  EXPECT_EQ(status.rfind("Error \u00B7 ", 0), 0u) << status;
  EXPECT_NE(status.find("Address already in use"), std::string::npos) << status;
}

TEST_F(SettingsViewTest, EditsOutliveOutsideChangesNotificationsAndTheListenerSwitch) {
  listen();
  auto settings = view();
  settings->bonjourName = "Typed name";
  settings->portText = "612";
  settings->framesPerSecond = 30;
  const int before = changes_;
  // The menu's switch and another writer of the configuration.
  model_->setListenerEnabled(false);
  auto outside = current();
  outside.bonjourName = "Elsewhere";
  outside.listenPort = 40000;
  ASSERT_TRUE(model_->configurationStore().publishAndStore(outside));
  for (int i = 0; i < 100; ++i) model_->listener()->rejectedConnectionCount() = i;
  run();
  EXPECT_GT(changes_, before + 100) << "every notification re-renders";
  EXPECT_EQ(settings->bonjourName, "Typed name");
  EXPECT_EQ(settings->portText, "612");
  EXPECT_EQ(settings->framesPerSecond, 30);
  EXPECT_FALSE(settings->networkSnapshot().allowsConnections);

  settings->setAllowsConnections(true);
  run();
  EXPECT_TRUE(current().isListenerEnabled);
  EXPECT_EQ(current().bonjourName, "Elsewhere") << "the switch applies no edit";
  EXPECT_EQ(current().listenPort, 40000);
  EXPECT_EQ(settings->portText, "612");
}

TEST_F(SettingsViewTest, SnapshotsFollowTheModel) {
  auto settings = view();
  EXPECT_FALSE(settings->videoSnapshot().isRemoteStream) << "no device holds the stream";
  EXPECT_EQ(settings->securitySnapshot().fingerprint, std::nullopt);
  EXPECT_EQ(fingerprintText(settings->securitySnapshot()), "Unavailable");
  listen();
  const auto security = settings->securitySnapshot();
  ASSERT_TRUE(security.fingerprint);
  EXPECT_EQ(*security.fingerprint, model_->pairing()->identity()->fingerprint());
  const auto network = settings->networkSnapshot();
  EXPECT_TRUE(network.allowsConnections);
  EXPECT_EQ(network.listenerState.kind, State::ready);
  const auto general = settings->generalSnapshot();
  EXPECT_EQ(general.updatesEnabled, model_->updates()->driver() != nullptr);
  EXPECT_EQ(general.updatesDiagnostic, model_->updates()->configuration().statusText());
}

TEST_F(SettingsViewTest, ShowingTheLicencesSetsTheFlagAndRenders) {
  auto settings = view();
  const int before = changes_;
  settings->showLicenses();
  EXPECT_TRUE(settings->showsThirdPartyLicenses);
  EXPECT_EQ(changes_, before + 1);
}

}  // namespace
}  // namespace tandrel::app
