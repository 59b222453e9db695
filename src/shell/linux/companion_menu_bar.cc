/*
 * Wires the companion menu together: a view that turns the model into snapshots, a content widget
 * that shows them, and a tray that holds the content. Snapshots flow from the view to the content
 * through a callback, and the tray reports back to the view whether its popup is shown. The
 * callbacks capture this, so the order of construction and teardown matters.
 */
#include "shell/linux/companion_menu_bar.h"

#include <QCoreApplication>

#include "ui/menu/companion_menu_view.h"
#include "base/log.h"
#include "platform/icu/canonical_composition.h"
#include "platform/qt/qt_url_opener.h"
#include "ui/menu/companion_menu_content.h"
#include "ui/menu/companion_menu_tray.h"

namespace tandrel::app {

CompanionMenuBar::CompanionMenuBar(CompanionAppModel& model, Options options)
    : opener_(std::make_unique<platform::QtUrlOpener>()) {
  ui::CompanionMenuView::Environment environment;
  environment.mainExecutor = options.mainExecutor;
  environment.clock = options.clock;
  environment.canonical = [](std::string_view text) { return platform::canonicalComposition(text); };
  // Ending the event loop runs the terminate steps.
  environment.quit = [] { QCoreApplication::quit(); };
  view_ = std::make_unique<ui::CompanionMenuView>(model, std::move(environment),
                                              [this](const ui::CompanionMenuSnapshot& snapshot) {
                                                // content_ is null until the content is built and
                                                // again during teardown, so a snapshot arriving then
                                                // is dropped.
                                                if (content_) content_->apply(snapshot);
                                              });
  auto openSettings = [this, present = std::move(options.presentSettings)] {
    // The content, and with it this callback, is made before the tray, hence the check.
    if (tray_) tray_->hidePopup();
    if (present) {
      present();
    } else {
      base::Logger("menu").info("No settings window in this build");
    }
  };
  // The tray takes the content; it lives as long as the tray.
  content_ = new ui::CompanionMenuContent(view_->actions(), std::move(openSettings), *opener_);
  // Fills the content by hand, since any snapshot sent before content_ was set was dropped.
  content_->apply(view_->snapshot());
  tray_ = std::make_unique<ui::CompanionMenuTray>(
      content_, [this](bool shown) { view_->setShown(shown); }, ui::CompanionMenuTray::Options{});
  tray_->start();
}

CompanionMenuBar::~CompanionMenuBar() {
  // Cleared first because the tray's end takes the content with it, while the view can still send
  // snapshots. The view goes last, since the tray's shown callback calls into it.
  content_ = nullptr;
  tray_.reset();
  view_.reset();
}

void CompanionMenuBar::applicationBecameActive() { view_->applicationBecameActive(); }

void CompanionMenuBar::showMenu() { tray_->showMenu(); }

}  // namespace tandrel::app
