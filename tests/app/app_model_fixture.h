#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/companion_app_model.h"
#include "fakes/app/fake_companion_app_platform.h"
#include "fakes/network/fake_secret_store.h"

namespace tandrel::app {

using State = network::CompanionListenerState::Kind;

inline const network::LocalTailnetAddress kTailnet{"100.64.1.2", "tailscale0"};

class AppModelTest : public ::testing::Test {
 public:
  // A new machine and a new model, for each case of a table.
  void fresh() {
    model_.reset();
    platform_ = std::make_unique<testing::FakeCompanionAppPlatform>();
    secrets_ = std::make_shared<testing::FakeSecretStore>();
    build();
  }
  void build(CompanionAppModel::Given given = {}) {
    if (!given.defaults) given.defaults = platform_->defaults;
    if (!given.secretStore) given.secretStore = secrets_;
    model_ = CompanionAppModel::create(*platform_, std::move(given));
  }
  void run() { platform_->scheduler.runUntilIdle(); }
  State state() { return model_->listener()->state()->kind; }
  std::size_t socketsMade() { return platform_->sockets->made().size(); }
  // Bootstrapped, identity loaded, ready on every tailnet address.
  void listen(std::vector<network::LocalTailnetAddress> addresses = {kTailnet}) {
    platform_->resolver->setAddresses(std::move(addresses));
    model_->bootstrap();
    run();
    platform_->finishIdentityLoad();
    platform_->makeListenersReady();
  }

  ~AppModelTest() override { model_.reset(); }

  std::unique_ptr<testing::FakeCompanionAppPlatform> platform_ = std::make_unique<testing::FakeCompanionAppPlatform>();
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
  std::shared_ptr<CompanionAppModel> model_;
};

}  // namespace tandrel::app
