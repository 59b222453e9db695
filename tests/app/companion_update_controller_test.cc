/*
 * Exercises CompanionUpdateController against a fake driver that it obtains through an injected
 * factory. The factory counts its calls and keeps a pointer to the driver it made, so a test can
 * change the driver's answers behind the controller's back and then see what the controller
 * publishes. Three situations are covered: no usable configuration, a driver that can check, and a
 * driver that refuses.
 */
#include "app/companion_update_controller.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace tandrel::app {
namespace {

class FakeUpdateDriver final : public CompanionUpdateDriving {
 public:
  bool canCheck = true;
  bool automatic = true;
  int checkCount = 0;

  bool canCheckForUpdates() const override { return canCheck; }
  bool automaticallyChecksForUpdates() const override { return automatic; }
  void setAutomaticallyChecksForUpdates(bool enabled) override { automatic = enabled; }
  // Drops canCheck the way a running check would, so a controller that reads the driver again
  // afterwards publishes false.
  void checkForUpdates() override {
    ++checkCount;
    canCheck = false;  // a check is now running
  }
};

base::Json usableInformation() {
  return {{std::string(kUpdateFeedURLKey), "https://updates.example.org/feed.xml"},
          {std::string(kUpdatePublicKeyKey), base::base64Encode(base::Bytes(32, 7))}};
}

// `last` does not own the driver: the controller does, so the pointer is good only while that
// controller lives. The lambda captures `this`, so each test declares the Factory before the
// controller and it is destroyed after it.
struct Factory {
  int calls = 0;
  FakeUpdateDriver* last = nullptr;
  CompanionUpdateController::DriverFactory make() {
    return [this](const CompanionUpdateConfiguration& configuration) {
      EXPECT_TRUE(configuration.isUsable());
      ++calls;
      auto driver = std::make_unique<FakeUpdateDriver>();
      last = driver.get();
      return driver;
    };
  }
};

TEST(CompanionUpdateControllerTest, WithoutAUsableConfigurationNoUpdaterExistsAndNothingChecks) {
  // The three inputs are no dictionary at all, an empty one, and one with a plain http feed
  // address and no public key.
  for (const auto& information : {std::optional<base::Json>(), std::optional<base::Json>(base::Json::object()),
                                  std::optional<base::Json>({{std::string(kUpdateFeedURLKey), "http://x.org/f"}})}) {
    SCOPED_TRACE(information ? information->dump() : "no dictionary");
    Factory factory;
    CompanionUpdateController controller(information, factory.make());
    EXPECT_EQ(factory.calls, 0);
    EXPECT_EQ(controller.driver(), nullptr);
    EXPECT_FALSE(controller.checkForUpdates());
    // Asking for automatic checks without a driver must change nothing: the published flag is
    // still false below.
    controller.setAutomaticallyChecksForUpdates(true);
    controller.refresh();
    EXPECT_FALSE(controller.canCheckForUpdates().value());
    EXPECT_FALSE(controller.automaticallyChecksForUpdates().value());
    EXPECT_FALSE(controller.configuration().isUsable());
    EXPECT_EQ(factory.calls, 0);
  }
}

TEST(CompanionUpdateControllerTest, AUsableConfigurationCreatesOneUpdaterAndPublishesItsFlags) {
  Factory factory;
  CompanionUpdateController controller(usableInformation(), factory.make());
  ASSERT_EQ(factory.calls, 1);
  EXPECT_EQ(controller.driver(), factory.last);
  EXPECT_TRUE(controller.canCheckForUpdates().value());
  EXPECT_TRUE(controller.automaticallyChecksForUpdates().value());

  controller.setAutomaticallyChecksForUpdates(false);
  EXPECT_FALSE(factory.last->automatic);
  EXPECT_FALSE(controller.automaticallyChecksForUpdates().value());

  EXPECT_TRUE(controller.checkForUpdates());
  EXPECT_EQ(factory.last->checkCount, 1);
  EXPECT_FALSE(controller.canCheckForUpdates().value()) << "refreshed after the check started";
}

TEST(CompanionUpdateControllerTest, AnUpdaterThatCannotCheckGetsItsFlagsRepublishedAndFalse) {
  Factory factory;
  CompanionUpdateController controller(usableInformation(), factory.make());
  factory.last->canCheck = false;
  factory.last->automatic = false;
  int published = 0;
  // Subscribing calls back at once, so the counter is already 1 before the check. The published
  // value is still true here, because the driver's fields were changed directly.
  auto subscription = controller.automaticallyChecksForUpdates().subscribe([&](bool) { ++published; });
  // A refusal leaves checkCount at 0 but still makes the controller read both flags from the
  // driver again.
  EXPECT_FALSE(controller.checkForUpdates());
  EXPECT_EQ(factory.last->checkCount, 0);
  EXPECT_FALSE(controller.canCheckForUpdates().value());
  EXPECT_FALSE(controller.automaticallyChecksForUpdates().value());
  EXPECT_EQ(published, 2) << "the current value, then the republished one";
}

}  // namespace
}  // namespace tandrel::app
