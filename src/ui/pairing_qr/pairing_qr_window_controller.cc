#include "ui/pairing_qr/pairing_qr_window_controller.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <utility>

#include "network/companion_listener.h"
#include "network/secure_pairing_coordinator.h"

namespace tandrel::ui {

std::shared_ptr<PairingQRWindowController> PairingQRWindowController::create(
    const app::CompanionPairingQRDrawing& drawing, network::SecurePairingCoordinator& pairing,
    network::CompanionListener& listener, base::Executor& mainExecutor, const base::WallClock& clock) {
  return create(drawing, Sources{&pairing.activeInvitation(), &listener.state(), &mainExecutor, &clock});
}

std::shared_ptr<PairingQRWindowController> PairingQRWindowController::create(
    const app::CompanionPairingQRDrawing& drawing, Sources sources) {
  const auto& png = drawing.image.png;
  QImage image = QImage::fromData(png.data(), static_cast<int>(png.size()), "PNG");
  if (image.isNull()) return nullptr;
  std::shared_ptr<PairingQRWindowController> controller(new PairingQRWindowController(drawing.content, sources));
  controller->start(std::move(image));
  return controller;
}

PairingQRWindowController::PairingQRWindowController(const app::CompanionPairingQRContent& content, Sources sources)
    : content_(content), sources_(sources), invitationID_(content.invitationID) {}

PairingQRWindowController::~PairingQRWindowController() {
  invitationObservation_.reset();
  listenerObservation_.reset();
  expiryTask_.cancel();
  if (window_) {
    window_->onWillClose = nullptr;
    window_->hide();
    // Late: this may run inside the window's own close event.
    window_->deleteLater();
  }
}

void PairingQRWindowController::start(QImage image) {
  std::weak_ptr<PairingQRWindowController> weak = weak_from_this();
  // The window may outlive this by a turn of the event loop (deleted late),
  // and the clock may go with this: only a living controller reads it.
  window_ = new PairingQRWindow(content_, std::move(image), [weak] {
    auto self = weak.lock();
    return self ? self->sources_.clock->now() : std::chrono::system_clock::now();
  });
  // Floating above other windows, closable only: no minimise, no resize.
  window_->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                          Qt::WindowStaysOnTopHint);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame(QPoint(), window_->size());
    frame.moveCenter(screen->availableGeometry().center());
    window_->move(frame.topLeft());
  }
  window_->onWillClose = [weak] {
    if (auto self = weak.lock()) self->windowWillClose();
  };

  // Both deliver their current value at once: stale content closes here.
  invitationObservation_ = sources_.activeInvitation->subscribe([weak](const auto& invitation) {
    if (auto self = weak.lock()) self->invitationDidChange(invitation);
  });
  if (closed_) return;
  listenerObservation_ = sources_.listenerState->subscribe([weak](const auto& state) {
    if (auto self = weak.lock()) self->listenerStateDidChange(state);
  });
  if (closed_) return;
  closeAtExpiry();
}

void PairingQRWindowController::showWindow() {
  if (closed_ || !window_) return;
  window_->show();
  window_->raise();
  window_->activateWindow();
}

void PairingQRWindowController::close() {
  if (closed_) return;
  if (window_ && window_->isVisible()) {
    window_->close();  // its close event runs windowWillClose
  } else {
    windowWillClose();
  }
}

void PairingQRWindowController::invitationDidChange(const std::optional<network::PairingInvitation>& invitation) {
  if (invitation && invitation->id == invitationID_) return;
  close();
}

void PairingQRWindowController::listenerStateDidChange(const network::CompanionListenerState& state) {
  const bool serves = state.kind == network::CompanionListenerState::Kind::ready && state.port == content_.port &&
                      std::find(state.addresses.begin(), state.addresses.end(), content_.host) != state.addresses.end();
  if (!serves) close();
}

void PairingQRWindowController::closeAtExpiry() {
  // Counted on the continuous clock, so a suspend does not stretch it, and
  // measured again from the wall clock when it ends.
  const auto left = std::max(base::Executor::Duration::zero(),
                             std::chrono::duration_cast<base::Executor::Duration>(content_.expiresAt -
                                                                                  sources_.clock->now()));
  std::weak_ptr<PairingQRWindowController> weak = weak_from_this();
  expiryTask_ = sources_.mainExecutor->postAfterContinuous(left, [weak] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    if (self->content_.expiresAt > self->sources_.clock->now()) {
      self->closeAtExpiry();
      return;
    }
    self->close();
  });
}

void PairingQRWindowController::windowWillClose() {
  if (closed_) return;
  closed_ = true;
  expiryTask_.cancel();
  invitationObservation_.reset();
  listenerObservation_.reset();
  if (window_) {
    window_->onWillClose = nullptr;
    // Back to the normal level; changing the flag hides the window, which
    // is closing anyway.
    window_->setWindowFlag(Qt::WindowStaysOnTopHint, false);
  }
  // The creator may drop this controller inside the callback.
  if (auto callback = std::exchange(onClose, nullptr)) callback();
}

}  // namespace tandrel::ui
