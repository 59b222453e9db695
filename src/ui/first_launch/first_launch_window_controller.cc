#include "ui/first_launch/first_launch_window_controller.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

#include "app/companion_app_model.h"
#include "network/secure_pairing_coordinator.h"

namespace tandrel::ui {

FirstLaunchWindowController::FirstLaunchWindowController(std::shared_ptr<app::CompanionAppModel> model,
                                                         Options options)
    : model_(std::move(model)), options_(std::move(options)) {
  std::weak_ptr<bool> alive = alive_;
  window_ = std::make_unique<FirstLaunchWindow>(
      model_, FirstLaunchWindow::Environment{options_.mainExecutor, options_.opener, options_.now},
      [this, alive](double height) {
        if (alive.lock()) resizeWindow(height);
      });
  window_->setFixedSize(kFirstLaunchWidth, window_->fittingHeight());
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window_->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  window_->setOnClose([this] { windowWillClose(); });
  // Delivers the current list at once: a device already paired closes the
  // window before it is ever shown.
  pairingObservation_ = model_->pairing()->pairedClients().subscribe([this, alive](const auto& clients) {
    if (!clients.empty() && alive.lock()) window_->close();
  });
}

FirstLaunchWindowController::~FirstLaunchWindowController() {
  *alive_ = false;
  alive_.reset();
  pairingObservation_.reset();
  window_->setOnClose(nullptr);
  window_.reset();
}

void FirstLaunchWindowController::showWindow() {
  if (!model_->pairing()->pairedClients()->empty()) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
  model_->startFirstLaunchFlow();
}

void FirstLaunchWindowController::present() {
  // Changing this flag hides a shown window; showWindow shows it again.
  if (!window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, true);
  }
  showWindow();
}

void FirstLaunchWindowController::resizeWindow(double height) {
  std::weak_ptr<bool> alive = alive_;
  options_.mainExecutor->post([this, alive, height] {
    if (!alive.lock() || !window_) return;
    // Not a number, infinite, zero or negative: a broken layout, not a size.
    if (!std::isfinite(height) || height <= 0) return;
    const int target = static_cast<int>(std::ceil(height));
    if (target == window_->height()) return;
    window_->setFixedSize(kFirstLaunchWidth, target);
  });
}

// Back to the normal level, the flow ended and its state cleared. The login
// item's change runs on without the close waiting for it.
void FirstLaunchWindowController::windowWillClose() {
  if (window_->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) {
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, false);
  }
  model_->finishFirstLaunch();
}

}  // namespace tandrel::ui
