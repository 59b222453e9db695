/*
 * Builds the settings window and the licences view as self-contained widgets for the gallery. Each
 * settings fixture goes through settingsOn, which gets its tab by a member-function pointer, names
 * the widgets and brings that tab to the front. The returned window carries its own platform and
 * model in a private base, so the caller has a single pointer to keep. Posted work is run by
 * platform->settle(), called at construction, on show, from a timer and at teardown. The licences
 * fixtures need no model, just the folder in the context.
 */
#include "shell/gallery/settings_fixtures.h"

#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include "app/companion_app_model.h"
#include "shell/gallery/gallery_identity.h"
#include "shell/gallery/inert_companion_app_platform.h"
#include "ui/settings/companion_settings_window.h"
#include "ui/settings/settings_general_tab.h"
#include "ui/settings/settings_network_tab.h"
#include "ui/settings/settings_permissions_tab.h"
#include "ui/settings/settings_security_tab.h"
#include "ui/settings/settings_video_tab.h"
#include "ui/settings/third_party_licenses_view.h"

namespace tandrel::ui {
namespace {

// The model on the inert machine, bootstrapped and settled: the identity
// loaded, the listener ready on both addresses. Built before the window,
// gone after it.
struct InertCompanion {
  InertCompanion(std::chrono::system_clock::time_point now, InertCompanionAppPlatform::Session session)
      : platform(std::make_unique<InertCompanionAppPlatform>(now, session)) {
    app::CompanionAppModel::Given given;
    given.defaults = makeGalleryDefaults(now);
    given.secretStore = makeGallerySecretStore();
    model = app::CompanionAppModel::create(*platform, std::move(given));
    model->bootstrap();
    platform->settle();
  }
  ~InertCompanion() {
    // The window base is already destroyed here. Dropping the model by hand, not leaving it to
    // member destruction, lets the platform still run whatever the model's teardown posts.
    model.reset();
    platform->settle();
  }
  std::unique_ptr<InertCompanionAppPlatform> platform;
  std::shared_ptr<app::CompanionAppModel> model;
};

// The settings window with the seams left empty, so no button reaches the
// desktop; the work its buttons post runs at the next turn of the event
// loop.
class InertSettingsWindow final : private InertCompanion, public CompanionSettingsWindow {
 public:
  // Bases are built in the order they are declared, so model is already set when it is passed to
  // CompanionSettingsWindow. Swapping the two bases would hand the window an empty pointer.
  InertSettingsWindow(const GalleryContext& context, InertCompanionAppPlatform::Session session)
      : InertCompanion(context.now, session),
        CompanionSettingsWindow(model, app::CompanionSettingsSeams{}, context.licensesFolder) {
    // The timer is a child of the window, so it is deleted before the platform its callback uses.
    auto* turns = new QTimer(this);
    connect(turns, &QTimer::timeout, this, [this] { platform->settle(); });
    turns->start(50);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    CompanionSettingsWindow::showEvent(event);
    // An offscreen grab follows the show after one round of events and may come before the first
    // 50 ms tick, so work posted by showing is run here.
    platform->settle();
  }
};

// The window on the tab that `tab` returns, the tab named `name`.
template <class Tab>
std::unique_ptr<QWidget> settingsOn(const GalleryContext& context, Tab* (CompanionSettingsWindow::*tabOf)() const,
                                    const char* name,
                                    InertCompanionAppPlatform::Session session = InertCompanionAppPlatform::Session::x11) {
  auto window = std::make_unique<InertSettingsWindow>(context, session);
  window->setObjectName(QStringLiteral("settings.window"));
  // With --show, ui-gallery prints an element line just for child widgets that have an object
  // name; the tab bar and the tab are found by these.
  window->tabs()->tabBar()->setObjectName(QStringLiteral("settings.tabBar"));
  QWidget* tab = (window.get()->*tabOf)();
  tab->setObjectName(QString::fromLatin1(name));
  // isAncestorOf is false for the widget itself, so this matches a page that contains the tab, not
  // one that is the tab. Without a match the current page stays.
  for (int index = 0; index < window->tabs()->count(); ++index)
    if (window->tabs()->widget(index)->isAncestorOf(tab)) window->tabs()->setCurrentIndex(index);
  window->setAutoFillBackground(true);
  return window;
}

// Returns the concrete type so that licensesDetail can still call detailText and showDocument
// before it hands the sheet on as a QWidget.
std::unique_ptr<ThirdPartyLicensesView> licensesSheet(const GalleryContext& context) {
  auto sheet = std::make_unique<ThirdPartyLicensesView>(context.licensesFolder, true);
  sheet->setObjectName(QStringLiteral("licenses"));
  sheet->pages()->setObjectName(QStringLiteral("licenses.pages"));
  sheet->setAutoFillBackground(true);
  return sheet;
}

}  // namespace

std::unique_ptr<QWidget> settingsGeneral(const GalleryContext& context) {
  return settingsOn(context, &CompanionSettingsWindow::generalTab, "settings.general");
}
std::unique_ptr<QWidget> settingsNetwork(const GalleryContext& context) {
  return settingsOn(context, &CompanionSettingsWindow::networkTab, "settings.network");
}
std::unique_ptr<QWidget> settingsPermissions(const GalleryContext& context) {
  return settingsOn(context, &CompanionSettingsWindow::permissionsTab, "settings.permissions");
}
// Uses the same tab and object name as settingsPermissions; only the session given to the platform
// differs.
std::unique_ptr<QWidget> settingsPermissionsWayland(const GalleryContext& context) {
  return settingsOn(context, &CompanionSettingsWindow::permissionsTab, "settings.permissions",
                    InertCompanionAppPlatform::Session::wayland);
}
std::unique_ptr<QWidget> settingsVideo(const GalleryContext& context) {
  return settingsOn(context, &CompanionSettingsWindow::videoTab, "settings.video");
}
std::unique_ptr<QWidget> settingsSecurity(const GalleryContext& context) {
  return settingsOn(context, &CompanionSettingsWindow::securityTab, "settings.security");
}

std::unique_ptr<QWidget> licensesList(const GalleryContext& context) { return licensesSheet(context); }

std::unique_ptr<QWidget> licensesDetail(const GalleryContext& context) {
  auto sheet = licensesSheet(context);
  sheet->detailText()->setObjectName(QStringLiteral("licenses.text"));
  // The first row, the app's own text: the others are the machine's
  // packages' and would change the drawing with them.
  sheet->showDocument(0);
  return sheet;
}

}  // namespace tandrel::ui
