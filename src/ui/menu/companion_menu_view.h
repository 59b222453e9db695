#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "app/companion_app_model.h"
#include "base/clock.h"
#include "base/executor.h"
#include "base/published.h"
#include "ui/core/companion_invitation_expiry_watcher.h"
#include "ui/core/companion_menu_actions.h"
#include "ui/core/companion_menu_inputs.h"
#include "ui/core/companion_menu_snapshot.h"

namespace tandrel::ui {

// The tray window's inputs as read from the model now (without the
// expired invitation, which the view owns).
CompanionMenuInputs readMenuInputs(app::CompanionAppModel& model);

// The tray window's controller: rebuilds the snapshot on every change of
// the model and its parts and hands it on when it differs, wires the nine
// actions, bootstraps once shown, refreshes permissions on activation and
// hides an expired code. Main thread only.
class CompanionMenuView {
 public:
  struct Environment {
    base::Executor* mainExecutor = nullptr;
    const base::WallClock* clock = nullptr;
    CanonicalText canonical;
    std::function<void()> quit;  // ends the event loop
  };
  using Apply = std::function<void(const CompanionMenuSnapshot&)>;

  CompanionMenuView(app::CompanionAppModel& model, Environment environment, Apply apply);
  CompanionMenuView(const CompanionMenuView&) = delete;
  CompanionMenuView& operator=(const CompanionMenuView&) = delete;

  void setShown(bool shown);
  void applicationBecameActive();
  // Reads everything again; also what every notification does.
  void rebuild();

  CompanionMenuActions actions();
  const CompanionMenuSnapshot& snapshot() const { return snapshot_; }

 private:
  template <class T>
  void observe(const base::Published<T>& published) {
    subscriptions_.push_back(published.subscribe([this](const T&) { rebuild(); }));
  }

  app::CompanionAppModel& model_;
  Environment environment_;
  Apply apply_;
  CompanionInvitationExpiryWatcher watcher_;
  std::vector<base::Subscription> subscriptions_;
  CompanionMenuSnapshot snapshot_;
  bool hasSnapshot_ = false;
  bool subscribing_ = false;
  // Work posted to the main executor runs only while this lives.
  std::shared_ptr<void> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tandrel::ui
