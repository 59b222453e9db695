// The update controller with the real libcurl driver, in a process of its
// own.
//   update_subject check FEED KEY
//     lets two virtual days pass and asks for a check; prints whether an
//     updater exists and how many transfers libcurl was asked for.
//   update_subject install FEED KEY CA_FILE DATA_HOME STATE_HOME AUTOSTART
//     runs as the per-user install below DATA_HOME, agrees to the offer and
//     ends the way the app does after an update: relaunch, then quit.
#include <iostream>
#include <memory>
#include <string>

#include "app/companion_update_controller.h"
#include "base/manual_executor.h"
#include "fakes/app/recording_update_prompts.h"
#include "fakes/base/fake_wall_clock.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "platform/update/after_per_user_install.h"
#include "platform/update/curl_update_fetcher.h"
#include "platform/update/linux_companion_update_driver.h"

using namespace tandrel;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool install = mode == "install";
  if (!(mode == "check" && argc == 4) && !(install && argc == 8)) return 2;
  base::Json information = base::Json::object();
  if (argv[2][0]) information[std::string(app::kUpdateFeedURLKey)] = argv[2];
  if (argv[3][0]) information[std::string(app::kUpdatePublicKeyKey)] = argv[3];

  base::ManualScheduler scheduler;
  testing::FakeWallClock wallClock;
  testing::InMemoryUserDefaults defaults;
  auto prompts = std::make_shared<testing::RecordingUpdatePrompts::Log>();
  int driversMade = 0;
  bool quit = false;
  app::CompanionUpdateController controller(information, [&](const app::CompanionUpdateConfiguration& configuration) {
    ++driversMade;
    platform::LinuxCompanionUpdateSetup setup;
    setup.main = &scheduler.makeExecutor();
    setup.worker = &scheduler.makeExecutor();
    setup.wallClock = &wallClock;
    setup.defaults = &defaults;
    setup.currentVersion = "1.2.0";
    setup.prompts = std::make_unique<testing::RecordingUpdatePrompts>(prompts);
    if (install) {
      setup.dataHome = argv[5];
      setup.stateHome = argv[6];
      setup.caFile = argv[4];
      setup.executable = platform::perUserCurrentExecutable(setup.dataHome);
      setup.afterInstall = platform::makeAfterPerUserInstall(
          {.dataHome = setup.dataHome, .autostartFolder = argv[7], .relaunch = {}, .quit = [&] { quit = true; }});
    } else {
      setup.executable = "/proc/self/exe";
      setup.dataHome = setup.stateHome = "/nonexistent";
    }
    return platform::makeLinuxCompanionUpdateDriver(configuration, std::move(setup));
  });
  if (install) {
    defaults.setValue(app::kUpdateAutomaticChecksKey, false);
    controller.checkForUpdates();
    scheduler.runUntilIdle();
    const bool offered = prompts->answer(true);
    scheduler.runUntilIdle();
    std::cout << "offered " << offered << " quit " << quit << std::endl;
    return quit ? 0 : 1;
  }
  scheduler.runUntilIdle();
  scheduler.advance(std::chrono::hours(48));
  const bool checkStarted = controller.checkForUpdates();
  scheduler.runUntilIdle();
  std::cout << "drivers " << driversMade << " transfers " << platform::CurlUpdateFetcher::transferCount()
            << " checked " << checkStarted << std::endl;
  return 0;
}
