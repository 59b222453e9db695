/*
 * Builds the settings window and keeps its five tabs in step with one view object. Control runs in
 * a circle: a tab's control calls into the view or sets a value on it, the view's change callback
 * calls render(), and render() hands each tab a fresh snapshot. Showing the window or switching
 * tabs also ends in render(), after the view has been told what came into sight. The licences
 * dialog follows the view's showsThirdPartyLicenses flag, which render() checks last.
 */
#include "ui/settings/companion_settings_window.h"

#include <QApplication>
#include <QIcon>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include "ui/companion_symbols.h"
#include "ui/companion_theme.h"
#include "ui/settings/settings_general_tab.h"
#include "ui/settings/settings_network_tab.h"
#include "ui/settings/settings_permissions_tab.h"
#include "ui/settings/settings_security_tab.h"
#include "ui/settings/settings_video_tab.h"
#include "ui/settings/third_party_licenses_view.h"

namespace tandrel::ui {

namespace {

constexpr int kPadding = 20;
constexpr int kGeneralIndex = 0;

QIcon symbolIcon(const std::string& name, const QWidget& widget) {
  return QIcon(companionSymbolPixmap(name, QSize(16, 16), CompanionTheme::color(CompanionThemeColor::primaryText, widget)));
}

// The window keeps its size: a tab taller than its page (a long update
// diagnostic) scrolls instead of squeezing its rows onto each other. The
// area draws nothing of its own, so it is no Tab stop; whatever control
// inside takes the focus, by Tab from the tab bar too, scrolls into view.
QScrollArea* scrolling(QWidget* tab) {
  auto* area = new QScrollArea;
  area->setFrameShape(QFrame::NoFrame);
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setFocusPolicy(Qt::NoFocus);
  // setWidget() takes ownership of the tab and expects its layout to exist by now, which the tabs'
  // constructors see to.
  area->setWidget(tab);
  // With `area` as context the connection ends when the area is destroyed. `now` is null when the
  // focus leaves the application, and a focus in another tab or window fails the ancestor test.
  QObject::connect(qApp, &QApplication::focusChanged, area, [area](QWidget*, QWidget* now) {
    if (now != nullptr && area->widget()->isAncestorOf(now)) area->ensureWidgetVisible(now);
  });
  return area;
}

}  // namespace

CompanionSettingsWindow::CompanionSettingsWindow(std::shared_ptr<app::CompanionAppModel> model,
                                                 app::CompanionSettingsSeams seams,
                                                 std::filesystem::path licensesFolder, QWidget* parent)
    : QWidget(parent),
      view_(std::make_unique<app::CompanionSettingsView>(std::move(model), std::move(seams))),
      licensesFolder_(std::move(licensesFolder)) {
  setFixedSize(570, 410);
  tabs_ = new QTabWidget;
  general_ = new SettingsGeneralTab(*view_);
  network_ = new SettingsNetworkTab(*view_);
  permissions_ = new SettingsPermissionsTab(*view_);
  video_ = new SettingsVideoTab(*view_);
  security_ = new SettingsSecurityTab(*view_);
  tabs_->addTab(scrolling(general_), symbolIcon("gearshape", *this), QStringLiteral("General"));
  tabs_->addTab(scrolling(network_), symbolIcon("network", *this), QStringLiteral("Network"));
  tabs_->addTab(scrolling(permissions_), symbolIcon("hand.raised", *this), QStringLiteral("Permissions"));
  tabs_->addTab(scrolling(video_), symbolIcon("display", *this), QStringLiteral("Video"));
  tabs_->addTab(scrolling(security_), symbolIcon("lock.shield", *this), QStringLiteral("Security"));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  layout->addWidget(tabs_);
  // Connected only after the tabs are added: the first addTab() makes its page current and would
  // otherwise run tabShown() in the middle of construction. The title for that first page is
  // therefore set by hand below.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { tabShown(index); });
  setWindowTitle(tabs_->tabText(tabs_->currentIndex()));

  // The five tabs exist by now, as render() updates them without a null check.
  view_->setOnChange([this] { render(); });
  render();
}

// The callback holds a raw `this`, so it is dropped first: a change reported during teardown would
// otherwise call render() on a half-destroyed window.
CompanionSettingsWindow::~CompanionSettingsWindow() { view_->setOnChange(nullptr); }

void CompanionSettingsWindow::present() {
  // show() alone leaves a minimised window where it is.
  if (isMinimized()) setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void CompanionSettingsWindow::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  view_->contentShown();
  // Showing the window again changes no tab index, so tabShown() does not run; the General tab is
  // reported from here instead.
  if (tabs_->currentIndex() == kGeneralIndex) view_->generalTabShown();
  render();
}

void CompanionSettingsWindow::tabShown(int index) {
  setWindowTitle(tabs_->tabText(index));
  if (index == kGeneralIndex) view_->generalTabShown();
  render();
}

void CompanionSettingsWindow::render() {
  general_->update(view_->generalSnapshot());
  network_->update(view_->networkSnapshot());
  permissions_->update(view_->permissionsSnapshot());
  video_->update(view_->videoSnapshot());
  security_->update(view_->securitySnapshot());
  syncLicensesSheet();
}

void CompanionSettingsWindow::syncLicensesSheet() {
  // A cleared flag does not close an open sheet; it only keeps one from being opened.
  if (!view_->showsThirdPartyLicenses) return;
  ThirdPartyLicensesView* sheet = licenses_.data();
  // Null before the first request, and again if the sheet has been deleted; otherwise the same
  // dialog is reopened.
  if (sheet == nullptr) {
    sheet = new ThirdPartyLicensesView(licensesFolder_, true, this);
    sheet->setWindowFlag(Qt::Sheet);
    // Without this reset the next render() would find the flag still set and open the dialog again
    // after it was dismissed.
    connect(sheet, &QDialog::finished, this, [this] { view_->showsThirdPartyLicenses = false; });
    licenses_ = sheet;
  }
  // render() can run many times while the sheet is up, so only a hidden one is opened. open()
  // returns at once and does not hold render() up.
  if (!sheet->isVisible()) sheet->open();
}

}  // namespace tandrel::ui
