#pragma once


#include <functional>
#include <memory>
#include <optional>

#include "app/companion_pairing_qr_drawing.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/published.h"
#include "base/uuid.h"
#include "network/companion_listener_state.h"
#include "network/paired_client.h"
#include "ui/pairing_qr/pairing_qr_window.h"

namespace tandrel::network {
class CompanionListener;
class SecurePairingCoordinator;
}  // namespace tandrel::network

namespace tandrel::ui {

// Owns one floating pairing QR window and closes it as soon as what it
// shows is no longer valid: the invitation is replaced or ends, the listener
// stops serving the address and port in the code, or the code expires.
// Main executor only; the subscriptions and the expiry task hold it weakly.
class PairingQRWindowController : public std::enable_shared_from_this<PairingQRWindowController> {
 public:
  struct Sources {
    base::Published<std::optional<network::PairingInvitation>>* activeInvitation = nullptr;
    base::Published<network::CompanionListenerState>* listenerState = nullptr;
    base::Executor* mainExecutor = nullptr;  // the expiry sleeps on its continuous clock
    const base::WallClock* clock = nullptr;  // outlives the controller
  };

  // A controller with its window showing `drawing`, not yet shown; none
  // when the drawn image cannot be read. It may already be closed
  // (isClosed) when the content was stale on arrival: such a window is
  // never shown.
  static std::shared_ptr<PairingQRWindowController> create(const app::CompanionPairingQRDrawing& drawing,
                                                           network::SecurePairingCoordinator& pairing,
                                                           network::CompanionListener& listener,
                                                           base::Executor& mainExecutor, const base::WallClock& clock);
  static std::shared_ptr<PairingQRWindowController> create(const app::CompanionPairingQRDrawing& drawing,
                                                           Sources sources);
  PairingQRWindowController(const PairingQRWindowController&) = delete;
  PairingQRWindowController& operator=(const PairingQRWindowController&) = delete;
  ~PairingQRWindowController();

  const base::Uuid& invitationID() const { return invitationID_; }
  // Run once when the window closes, set by the creator.
  std::function<void()> onClose;

  // Shows the window, raised and activated; nothing once it has closed.
  void showWindow();
  // Closes the window as its close button would.
  void close();
  bool isClosed() const { return closed_; }
  PairingQRWindow* window() const { return window_; }

  // Keeps the window only while the same invitation is active.
  void invitationDidChange(const std::optional<network::PairingInvitation>& invitation);
  // Keeps the window only while the listener serves the code's host and port.
  void listenerStateDidChange(const network::CompanionListenerState& state);

 private:
  PairingQRWindowController(const app::CompanionPairingQRContent& content, Sources sources);
  void start(QImage image);
  // Sleeps on the continuous clock until the wall-clock expiry, then closes.
  void closeAtExpiry();
  void windowWillClose();

  app::CompanionPairingQRContent content_;
  Sources sources_;
  base::Uuid invitationID_;
  PairingQRWindow* window_ = nullptr;  // owned; deleted late, see the destructor
  base::Subscription invitationObservation_;
  base::Subscription listenerObservation_;
  base::DelayedTask expiryTask_;
  bool closed_ = false;
};

}  // namespace tandrel::ui
