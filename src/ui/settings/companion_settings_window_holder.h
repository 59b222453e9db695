#pragma once

#include <filesystem>
#include <memory>

#include "app/companion_settings_view.h"

namespace tandrel::ui {

class CompanionSettingsWindow;

// The process's one settings window: built on the first request, then
// shown, raised and activated again, so edits not applied survive closing.
class CompanionSettingsWindowHolder {
 public:
  CompanionSettingsWindowHolder(std::shared_ptr<app::CompanionAppModel> model, app::CompanionSettingsSeams seams,
                                std::filesystem::path licensesFolder);
  ~CompanionSettingsWindowHolder();

  CompanionSettingsWindow& present();
  CompanionSettingsWindow* window() const { return window_.get(); }

 private:
  std::shared_ptr<app::CompanionAppModel> model_;
  app::CompanionSettingsSeams seams_;
  std::filesystem::path licensesFolder_;
  std::unique_ptr<CompanionSettingsWindow> window_;
};

}  // namespace tandrel::ui
