#pragma once

#include <functional>
#include <memory>

#include "base/executor.h"
#include "base/published.h"
#include "ui/first_launch/first_launch_window.h"

namespace tandrel::ui {

// Owns the first-launch window, kept after it closes so it can be shown
// again; closes it by itself at the first paired device. Main thread; the
// model must outlive it.
class FirstLaunchWindowController {
 public:
  struct Options {
    base::Executor* mainExecutor = nullptr;
    UrlOpener* opener = nullptr;  // must outlive this
    PairingQRExpiry::Now now;
  };

  FirstLaunchWindowController(std::shared_ptr<app::CompanionAppModel> model, Options options);
  ~FirstLaunchWindowController();
  FirstLaunchWindowController(const FirstLaunchWindowController&) = delete;
  FirstLaunchWindowController& operator=(const FirstLaunchWindowController&) = delete;

  // Shows the window and starts the first-launch flow; nothing at all while
  // a device is paired.
  void showWindow();
  // Above other windows, shown, raised and activated: for a pairing QR code
  // asked for on the command line.
  void present();
  // Applied after the current layout pass: 560 x `height`, when that is a
  // finite positive height other than the present one.
  void resizeWindow(double height);

  FirstLaunchWindow& window() const { return *window_; }

 private:
  void windowWillClose();

  std::shared_ptr<app::CompanionAppModel> model_;
  Options options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<FirstLaunchWindow> window_;
  base::Subscription pairingObservation_;
};

}  // namespace tandrel::ui
