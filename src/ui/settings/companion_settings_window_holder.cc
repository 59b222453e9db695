/*
 * Hands the stored model, seams and folder to a settings window when present() first needs one,
 * then keeps that window for later calls.
 */
#include "ui/settings/companion_settings_window_holder.h"

#include "ui/settings/companion_settings_window.h"

namespace tandrel::ui {

CompanionSettingsWindowHolder::CompanionSettingsWindowHolder(std::shared_ptr<app::CompanionAppModel> model,
                                                             app::CompanionSettingsSeams seams,
                                                             std::filesystem::path licensesFolder)
    : model_(std::move(model)), seams_(std::move(seams)), licensesFolder_(std::move(licensesFolder)) {}

// Defined here, where CompanionSettingsWindow is complete: the header only forward-declares it,
// and unique_ptr cannot delete an incomplete type.
CompanionSettingsWindowHolder::~CompanionSettingsWindowHolder() = default;

CompanionSettingsWindow& CompanionSettingsWindowHolder::present() {
  if (!window_) window_ = std::make_unique<CompanionSettingsWindow>(model_, seams_, licensesFolder_);
  window_->present();
  return *window_;
}

}  // namespace tandrel::ui
