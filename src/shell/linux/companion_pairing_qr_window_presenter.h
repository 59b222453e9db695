#pragma once

#include <memory>

#include "app/companion_app_model.h"
#include "app/companion_pairing_qr_presenting.h"
#include "base/clock.h"
#include "base/executor.h"

namespace tandrel::ui {
class PairingQRWindowController;
}

namespace tandrel::app {

// The floating pairing QR window while a device is already paired: at most
// one, reused for the same invitation, replaced for another. Main executor.
class CompanionPairingQRWindowPresenter {
 public:
  // `mainExecutor` and `clock` outlive this.
  CompanionPairingQRWindowPresenter(std::shared_ptr<CompanionAppModel> model, base::Executor& mainExecutor,
                                    const base::WallClock& clock);
  ~CompanionPairingQRWindowPresenter();
  CompanionPairingQRWindowPresenter(const CompanionPairingQRWindowPresenter&) = delete;
  CompanionPairingQRWindowPresenter& operator=(const CompanionPairingQRWindowPresenter&) = delete;

  CompanionPairingQRPresentation showInQRWindow(const CompanionPairingQRContent& content);

  // The open window's controller, if any.
  ui::PairingQRWindowController* pairingQRWindow() const { return pairingQRWindow_.get(); }

 private:
  // Forgets the controller that closed, unless another has replaced it.
  void pairingQRWindowDidClose(const ui::PairingQRWindowController* closed);

  std::shared_ptr<CompanionAppModel> model_;
  base::Executor& mainExecutor_;
  const base::WallClock& clock_;
  std::shared_ptr<ui::PairingQRWindowController> pairingQRWindow_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tandrel::app
