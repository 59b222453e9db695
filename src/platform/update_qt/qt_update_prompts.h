#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/companion_update_services.h"

class QDialog;

namespace tandrel::platform {

// The updater's own windows in Qt widgets: the offer with the version and
// the notes shown as plain text, and a small note for a check the user
// asked for that offered nothing. Neither blocks the main thread. Needs a
// QApplication.
class QtUpdatePrompts final : public app::CompanionUpdatePrompting {
 public:
  QtUpdatePrompts();
  ~QtUpdatePrompts() override;

  void offer(const app::CompanionUpdateOffer& offer, std::function<void(bool agreed)> answer) override;
  void inform(const std::string& message) override;

  // The window on screen, for tests; null when none is open.
  QDialog* openWindow() const;

 private:
  void show(std::unique_ptr<QDialog> dialog);

  std::unique_ptr<QDialog> window_;
};

// The texts the windows show.
inline constexpr std::string_view kUpdateOfferTitle = "Update Available";
inline constexpr std::string_view kUpdateInstallButton = "Install and Relaunch";
inline constexpr std::string_view kUpdateLaterButton = "Not Now";
inline constexpr std::string_view kUpdateNotInstallableNote = "This copy is updated by whoever installed it.";
inline constexpr std::string_view kUpdateOkButton = "OK";
// "Tandrel Companion <version> is available."
std::string updateOfferHeadline(const std::string& version);

}  // namespace tandrel::platform
