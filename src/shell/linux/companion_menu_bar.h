#pragma once

#include <functional>
#include <memory>

#include "app/companion_app_model.h"
#include "base/clock.h"
#include "base/executor.h"

namespace tandrel::platform {
class QtUrlOpener;
}  // namespace tandrel::platform

namespace tandrel::ui {
class CompanionMenuContent;
class CompanionMenuTray;
class CompanionMenuView;
}  // namespace tandrel::ui

namespace tandrel::app {

// The tray icon, its popup and their controller over the model. Main
// thread; destroyed before the model.
class CompanionMenuBar {
 public:
  struct Options {
    base::Executor* mainExecutor = nullptr;
    const base::WallClock* clock = nullptr;
    std::function<void()> presentSettings;  // shows, raises and activates our settings window
  };

  CompanionMenuBar(CompanionAppModel& model, Options options);
  ~CompanionMenuBar();
  CompanionMenuBar(const CompanionMenuBar&) = delete;
  CompanionMenuBar& operator=(const CompanionMenuBar&) = delete;

  void applicationBecameActive();
  // Brings the content forward (asked by a second copy of the app): the
  // popup under the icon, or the window without a tray.
  void showMenu();

 private:
  std::unique_ptr<platform::QtUrlOpener> opener_;
  std::unique_ptr<ui::CompanionMenuView> view_;
  std::unique_ptr<ui::CompanionMenuTray> tray_;
  ui::CompanionMenuContent* content_ = nullptr;  // owned by the tray's popup or window
};

}  // namespace tandrel::app
