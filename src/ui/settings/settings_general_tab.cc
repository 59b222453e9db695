/*
 * Lays out the General tab and maps a snapshot onto its widgets. The constructor builds three
 * sections once and wires their controls to calls on the view, but reads no state from it. State
 * arrives through update(), which sets texts, switches and visibility on those same widgets, so it
 * has to run before the tab is shown. The lambdas hold `view` by reference, so it must be alive
 * whenever a control fires.
 */
#include "ui/settings/settings_general_tab.h"

#include <QFormLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/companion_settings_view.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/settings/settings_form.h"

namespace tandrel::ui {

SettingsGeneralTab::SettingsGeneralTab(app::CompanionSettingsView& view, QWidget* parent) : QWidget(parent) {
  auto* column = makeTabColumn(this);
  auto* startup = addSection(column, QStringLiteral("Startup"));
  opensAtLogin_ = new CompanionToggleRow(QStringLiteral("Open Tandrel Companion at login"), std::nullopt, nullptr,
                                         CompanionToggleRow::Layout::formRow);
  opensAtLogin_->setOnChange([&view](bool on) { view.setOpensAtLogin(on); });
  startup->addRow(opensAtLogin_);
  loginStatus_ = addValueRow(startup, QStringLiteral("Status"));
  openLoginItems_ = new QPushButton(QString::fromUtf8("Open Login Items\u2026"));
  connect(openLoginItems_, &QPushButton::clicked, this, [&view] { view.openLoginItems(); });
  addButtonRow(startup, openLoginItems_);
  // Empty for now; update() fills it and shows it only while there is an error.
  loginError_ = makeCaption({}, true);
  startup->addRow(loginError_);
  startup->addRow(makeCaption(QStringLiteral("Only if you turn this on: the Companion never adds itself.")));

  auto* updates = addSection(column, QStringLiteral("Updates"));
  updatesValue_ = addValueRow(updates, QStringLiteral("Updates"));
  checksAutomatically_ = new CompanionToggleRow(QStringLiteral("Check automatically"), std::nullopt, nullptr,
                                                 CompanionToggleRow::Layout::formRow);
  checksAutomatically_->setOnChange([&view](bool on) { view.setChecksAutomatically(on); });
  updates->addRow(checksAutomatically_);
  checkNow_ = new QPushButton(QString::fromUtf8("Check now\u2026"));
  connect(checkNow_, &QPushButton::clicked, this, [&view] { view.checkForUpdates(); });
  addButtonRow(updates, checkNow_);
  diagnostic_ = makeCaption({}, true);
  updates->addRow(diagnostic_);
  dailyCheck_ = makeCaption(QStringLiteral("Checks once a day. Nothing installs without your OK."));
  updates->addRow(dailyCheck_);

  auto* about = addSection(column, QStringLiteral("About"));
  // A local is enough, as update() does not touch this button; the section's box owns it.
  auto* licenses = new QPushButton(QString::fromUtf8("Third-party licenses\u2026"));
  connect(licenses, &QPushButton::clicked, this, [&view] { view.showLicenses(); });
  addButtonRow(about, licenses);
  // The stretch takes the spare height, so the sections keep to the top.
  column->addStretch();
  // Only "Status" and "Updates" have a label column here. If their labels want 40 and 52 pixels,
  // both get a minimum of 52, so the two values line up across the sections.
  alignValueColumns(*this);
}

void SettingsGeneralTab::update(const app::CompanionSettingsGeneralSnapshot& snapshot) {
  opensAtLogin_->setOn(app::opensAtLoginToggleIsOn(snapshot.launchAtLogin));
  setTextIfChanged(loginStatus_, QString::fromStdString(app::launchAtLoginStatusText(snapshot.launchAtLogin)));
  openLoginItems_->setVisible(app::showsOpenLoginItems(snapshot.launchAtLogin));
  setTextIfChanged(loginError_, QString::fromStdString(snapshot.launchAtLoginError.value_or("")));
  // Visibility follows the presence of an error, not its text: with none the line is empty and
  // hidden, while a present but empty one would show as a blank line.
  loginError_->setVisible(snapshot.launchAtLoginError.has_value());

  // The value, both enabled states and the visibility of the two captions come from this one
  // result, so they cannot disagree.
  const auto row = app::updatesRow(snapshot);
  setTextIfChanged(updatesValue_, QString::fromStdString(row.value));
  checksAutomatically_->setOn(snapshot.checksAutomatically);
  // The switch goes on showing the snapshot's choice while it is disabled.
  checksAutomatically_->setEnabled(row.automaticToggleEnabled);
  checkNow_->setEnabled(row.checkNowEnabled);
  setTextIfChanged(diagnostic_, QString::fromStdString(snapshot.updatesDiagnostic));
  diagnostic_->setVisible(row.showsDiagnostic);
  dailyCheck_->setVisible(row.showsDailyCheckCaption);
}

}  // namespace tandrel::ui
