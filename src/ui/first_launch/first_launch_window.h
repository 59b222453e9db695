#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/companion_first_launch_snapshot.h"
#include "base/executor.h"
#include "base/published.h"
#include "ui/pairing_qr_expiry.h"

class QVBoxLayout;

namespace tandrel::app {
class CompanionAppModel;
}  // namespace tandrel::app

namespace tandrel::ui {

class FirstLaunchContent;
class UrlOpener;

inline constexpr int kFirstLaunchWidth = 560;

// The first-launch window's root: observes the model and its permission
// monitor, pairing coordinator, listener and configuration, and draws a new
// content whenever the snapshot changes, once for all the changes one pass
// on the main executor tells (a new code is told as its invitation, then as
// its QR), and only the code's row for a new code. Reports the height the content
// needs at 560 wide through `onHeightChange`; runs `onClose` once per close
// (a user's, the automatic one, or that of a window never shown), but not
// for the close every window gets when the application quits.
class FirstLaunchWindow : public QWidget {
 public:
  struct Environment {
    base::Executor* mainExecutor = nullptr;  // must outlive this
    UrlOpener* opener = nullptr;             // must outlive this
    PairingQRExpiry::Now now;                // none: the system clock
  };

  FirstLaunchWindow(std::shared_ptr<app::CompanionAppModel> model, Environment environment,
                    std::function<void(double)> onHeightChange);
  ~FirstLaunchWindow() override;

  void setOnClose(std::function<void()> onClose) { onClose_ = std::move(onClose); }
  // Builds the snapshot again and, when it changed, the content (or its
  // code's row).
  void render();
  const app::FirstLaunchSnapshot& snapshot() const { return *snapshot_; }
  FirstLaunchContent* content() const { return content_; }
  // The height the content takes at 560 wide.
  int fittingHeight() const;
  // Whether the last show has been closed (or a never shown window closed).
  bool closed() const { return closed_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  template <class T>
  void observe(base::Published<T>& published);
  void renderAfterThisPass();

  std::shared_ptr<app::CompanionAppModel> model_;
  Environment environment_;
  std::function<void(double)> onHeightChange_;
  std::function<void()> onClose_;
  app::FirstLaunchActions actions_;
  std::optional<app::FirstLaunchSnapshot> snapshot_;
  QVBoxLayout* column_;
  FirstLaunchContent* content_ = nullptr;
  int reportedHeight_ = 0;
  bool closed_ = false;
  bool quitting_ = false;
  bool renderPosted_ = false;
  std::vector<base::Subscription> subscriptions_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tandrel::ui
