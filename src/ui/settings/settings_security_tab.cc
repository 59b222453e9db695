/*
 * Lays out the fingerprint and paired-device sections once, in the constructor, then refreshes
 * them from each snapshot given to update(). Row i in devicesColumn_ and entry i in shownDevices_
 * stand for the same device, and update() calls rebuildDevices() only when the snapshot's list
 * differs from shownDevices_, so an unchanged list keeps its widgets. A click on "Forget" goes
 * straight to the view; the row itself changes when a later snapshot arrives.
 */
#include "ui/settings/settings_security_tab.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/companion_settings_view.h"
#include "ui/companion_accessibility.h"
#include "ui/companion_destructive_button.h"
#include "ui/companion_text_label.h"
#include "ui/companion_theme.h"
#include "ui/settings/settings_form.h"

namespace tandrel::ui {

namespace {

// The row has no parent yet: adding it to the devices column gives it one, and the labels, the
// button and the connection then go when the row does.
QWidget* makeDeviceRow(const network::PairedClient& client, app::CompanionSettingsView& view) {
  auto* row = new QWidget;
  auto* layout = new QHBoxLayout(row);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* stack = new QVBoxLayout;
  stack->setSpacing(2);
  stack->addWidget(new CompanionTextLabel(QString::fromStdString(client.name), CompanionTextStyle::body,
                                          CompanionThemeColor::primaryText, 0,
                                          CompanionTextLabel::Lines::elideMiddle));
  stack->addWidget(new CompanionTextLabel(QString::fromStdString(client.fingerprint),
                                          CompanionTextStyle::captionMonospaced, CompanionThemeColor::secondaryText,
                                          13, CompanionTextLabel::Lines::elideMiddle));
  layout->addLayout(stack, 1);
  auto* forget = new CompanionDestructiveButton(QStringLiteral("Forget"));
  // Push buttons in a dialog are auto-default unless told otherwise, and Enter could then press
  // "Forget".
  forget->setAutoDefault(false);
  forget->setAccessibleName(QStringLiteral("Forget ") + QString::fromStdString(client.name));
  forget->setObjectName(QString::fromStdString("forget:" + client.fingerprint));
  // The client is captured by copy, as the list it came from may be replaced while the row lives.
  // The view is captured by reference and must outlive the row.
  QObject::connect(forget, &QPushButton::clicked, row, [client, &view] { view.forget(client); });
  layout->addWidget(forget, 0, Qt::AlignVCenter);
  return row;
}

}  // namespace

SettingsSecurityTab::SettingsSecurityTab(app::CompanionSettingsView& view, QWidget* parent)
    : QWidget(parent), view_(view) {
  auto* column = makeTabColumn(this);
  auto* mac = addSection(column, QStringLiteral("This computer"));
  fingerprint_ = addValueRow(mac, QStringLiteral("Fingerprint"));
  fingerprint_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  mac->addRow(makeCaption(QString::fromUtf8("This computer\u2019s private key stays in its keyring.")));

  auto* paired = addSection(column, QStringLiteral("Paired devices"));
  noDevices_ = new CompanionTextLabel(QStringLiteral("No paired devices"), CompanionTextStyle::body,
                                      CompanionThemeColor::secondaryText, 0, CompanionTextLabel::Lines::elideRight);
  paired->addRow(noDevices_);
  // The rows have a container of their own, so update() can hide them together and
  // rebuildDevices() can empty its layout without touching the "No paired devices" label.
  devices_ = new QWidget;
  markAsAccessibilityLayout(*devices_);
  devicesColumn_ = new QVBoxLayout(devices_);
  devicesColumn_->setContentsMargins(0, 0, 0, 0);
  paired->addRow(devices_);
  column->addStretch();
  alignValueColumns(*this);
}

void SettingsSecurityTab::update(const app::CompanionSettingsSecuritySnapshot& snapshot) {
  const QString fingerprint = QString::fromStdString(app::fingerprintText(snapshot));
  setTextIfChanged(fingerprint_, fingerprint);
  // Rows first: the loop below looks up row i in shownDevices_[i], which is right only once both
  // come from this snapshot.
  if (snapshot.pairedDevices != shownDevices_) rebuildDevices(snapshot.pairedDevices);
  // A device on its way out is shown disabled until its key is deleted.
  for (int i = 0; i < devicesColumn_->count(); ++i) {
    auto* row = devicesColumn_->itemAt(i)->widget();
    if (!row || i >= static_cast<int>(shownDevices_.size())) continue;
    row->setEnabled(snapshot.forgettingDevices.count(shownDevices_[static_cast<std::size_t>(i)].fingerprint) == 0);
  }
  noDevices_->setVisible(snapshot.pairedDevices.empty());
  devices_->setVisible(!snapshot.pairedDevices.empty());
}

void SettingsSecurityTab::rebuildDevices(const std::vector<network::PairedClient>& devices) {
  // Only when the list itself changed: the rows hold no edits.
  // Later, as the clicked "Forget" may be the one on its way out.
  while (auto* item = devicesColumn_->takeAt(0)) {
    if (auto* row = item->widget()) {
      // Out of the layout, the old row is still a child of devices_ and would stay visible until
      // the event loop deletes it.
      row->hide();
      row->deleteLater();
    }
    // takeAt() hands over the layout item, which is not the row: the item is deleted now, the row
    // later.
    delete item;
  }
  for (const auto& client : devices) devicesColumn_->addWidget(makeDeviceRow(client, view_));
  shownDevices_ = devices;
}

std::vector<QPushButton*> SettingsSecurityTab::forgetButtons() const {
  std::vector<QPushButton*> buttons;
  // In row order, so the buttons match shownDevices_. Rows taken out by rebuildDevices() are no
  // longer in the layout and so are left out, even while they wait for deletion.
  for (int i = 0; i < devicesColumn_->count(); ++i) {
    if (auto* row = devicesColumn_->itemAt(i)->widget()) buttons.push_back(row->findChild<QPushButton*>());
  }
  return buttons;
}

}  // namespace tandrel::ui
