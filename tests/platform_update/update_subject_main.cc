// Builds the update controller from a feed and key given on the command
// line, with the real libcurl driver behind it, lets two virtual days pass
// and asks for a check; prints whether an updater exists and how many
// transfers libcurl was asked for.
#include <iostream>
#include <memory>

#include "app/companion_update_controller.h"
#include "base/manual_executor.h"
#include "fakes/app/recording_update_prompts.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "platform/update/curl_update_fetcher.h"
#include "platform/update/linux_companion_update_driver.h"

using namespace tandrel;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  base::Json information = base::Json::object();
  if (argv[1][0]) information[std::string(app::kUpdateFeedURLKey)] = argv[1];
  if (argv[2][0]) information[std::string(app::kUpdatePublicKeyKey)] = argv[2];

  base::ManualScheduler scheduler;
  testing::FakeWallClock wallClock;
  testing::InMemoryUserDefaults defaults;
  int driversMade = 0;
  app::CompanionUpdateController controller(information, [&](const app::CompanionUpdateConfiguration& configuration) {
    ++driversMade;
    platform::LinuxCompanionUpdateSetup setup;
    setup.main = &scheduler.makeExecutor();
    setup.worker = &scheduler.makeExecutor();
    setup.wallClock = &wallClock;
    setup.defaults = &defaults;
    setup.currentVersion = "1.2.0";
    setup.executable = "/proc/self/exe";
    setup.dataHome = "/nonexistent";
    setup.stateHome = "/nonexistent";
    setup.prompts = std::make_unique<testing::RecordingUpdatePrompts>(
        std::make_shared<testing::RecordingUpdatePrompts::Log>());
    return platform::makeLinuxCompanionUpdateDriver(configuration, std::move(setup));
  });
  scheduler.runUntilIdle();
  scheduler.advance(std::chrono::hours(48));
  const bool checkStarted = controller.checkForUpdates();
  scheduler.runUntilIdle();
  std::cout << "drivers " << driversMade << " transfers " << platform::CurlUpdateFetcher::transferCount()
            << " checked " << checkStarted << std::endl;
  return 0;
}
