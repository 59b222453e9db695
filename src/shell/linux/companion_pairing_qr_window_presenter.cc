/*
 * Keeps at most one pairing QR window and decides on each request whether to raise it, replace it
 * or report why nothing was shown. The controller tells this object of its closing through
 * onClose, which drops the reference held here.
 */
#include "shell/linux/companion_pairing_qr_window_presenter.h"

#include "ui/pairing_qr/pairing_qr_window_controller.h"

namespace tandrel::app {

CompanionPairingQRWindowPresenter::CompanionPairingQRWindowPresenter(std::shared_ptr<CompanionAppModel> model,
                                                                     base::Executor& mainExecutor,
                                                                     const base::WallClock& clock)
    : model_(std::move(model)), mainExecutor_(mainExecutor), clock_(clock) {}

CompanionPairingQRWindowPresenter::~CompanionPairingQRWindowPresenter() {
  *alive_ = false;
  // Others may still share the controller, so its callback is cut before this object goes.
  if (pairingQRWindow_) pairingQRWindow_->onClose = nullptr;
}

CompanionPairingQRPresentation CompanionPairingQRWindowPresenter::showInQRWindow(
    const CompanionPairingQRContent& content) {
  if (pairingQRWindow_ && pairingQRWindow_->invitationID() == content.invitationID) {
    pairingQRWindow_->showWindow();
    return CompanionPairingQRPresentation::shown;
  }
  // The member is emptied before close(), so the old window's onClose no longer matches it. If
  // drawing or building fails below, no window is left open.
  if (auto old = std::exchange(pairingQRWindow_, nullptr)) old->close();

  auto drawing = model_->drawPairingQR(content);
  if (!drawing) return CompanionPairingQRPresentation::failed;
  auto controller = ui::PairingQRWindowController::create(*drawing, *model_->pairing(), *model_->listener(),
                                                          mainExecutor_, clock_);
  if (!controller) return CompanionPairingQRPresentation::failed;
  // Stale on arrival (replaced or moved while it was built): never shown.
  if (controller->isClosed()) return CompanionPairingQRPresentation::closedBeforeShown;
  std::weak_ptr<bool> alive = alive_;
  // A raw pointer, used only for comparison: a shared one inside the controller's own onClose
  // would keep the controller alive for good.
  const ui::PairingQRWindowController* built = controller.get();
  controller->onClose = [this, alive, built] {
    if (auto living = alive.lock(); living && *living) pairingQRWindowDidClose(built);
  };
  pairingQRWindow_ = std::move(controller);
  pairingQRWindow_->showWindow();
  return CompanionPairingQRPresentation::shown;
}

void CompanionPairingQRWindowPresenter::pairingQRWindowDidClose(const ui::PairingQRWindowController* closed) {
  // A late close from a replaced window differs from the current pointer and leaves the new window
  // alone.
  if (pairingQRWindow_.get() == closed) pairingQRWindow_.reset();
}

}  // namespace tandrel::app
