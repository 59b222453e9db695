/*
 * Shows a menu snapshot as a column of notices, groups and buttons. The constructor builds the
 * fixed widgets once, and apply() then changes their visibility, text and state, partly from the
 * snapshot and partly from the layout worked out from it. Only error notices and device rows come
 * and go later, matched by message and by device id so that unchanged ones keep their widgets.
 * Input leaves through the actions, and its outcome is shown when a later snapshot is applied.
 */
#include "ui/menu/companion_menu_content.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/companion_action_row.h"
#include "ui/companion_app_icon.h"
#include "ui/companion_device_row.h"
#include "ui/companion_group.h"
#include "ui/companion_group_divider.h"
#include "ui/companion_notice.h"
#include "ui/companion_permission_row.h"
#include "ui/companion_placeholder_row.h"
#include "ui/companion_push_button.h"
#include "ui/companion_status_line.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/core/companion_menu_layout.h"
#include "ui/core/companion_notice_content.h"
#include "ui/menu/companion_menu_login_item_approval.h"
#include "ui/menu/companion_menu_pairing_code.h"

namespace tandrel::ui {
namespace {

constexpr int kPadding = 16;
constexpr int kSectionSpacing = 16;

// A row and the divider under it, shown and hidden together.
QWidget* withDivider(QWidget* row, QWidget* parent) {
  // The pair becomes the parent of both, so hiding or deleting it takes row and divider together.
  // Callers keep the pair for visibility and the row for its text.
  auto* pair = new QWidget(parent);
  auto* layout = new QVBoxLayout(pair);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  row->setParent(pair);
  layout->addWidget(row);
  layout->addWidget(new CompanionGroupDivider(pair));
  return pair;
}

// Calling an empty std::function throws, and an action may be left unset.
void runIf(const std::function<void()>& action) {
  if (action) action();
}

}  // namespace

CompanionMenuContent::CompanionMenuContent(CompanionMenuActions actions, std::function<void()> openSettingsWindow,
                                           UrlOpener& opener, PairingQRExpiry::Now now, QWidget* parent)
    : QWidget(parent), actions_(std::move(actions)), opener_(opener), column_(new QVBoxLayout(this)) {
  setFixedWidth(kWidth);
  column_->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
  column_->setSpacing(kSectionSpacing);
  // Keeps the layout from imposing a minimum size on the widget; the size comes from the fixed
  // width, sizeHint() and heightForWidth().
  column_->setSizeConstraint(QLayout::SetNoConstraint);

  column_->addWidget(buildHeader());
  tailscale_ = new CompanionNotice(tailscaleNotice(std::nullopt), opener_, this);
  localNetwork_ = new CompanionNotice(localNetworkNotice(), opener_, this);
  errorSection_ = new QWidget(this);
  errorColumn_ = new QVBoxLayout(errorSection_);
  errorColumn_->setContentsMargins(0, 0, 0, 0);
  errorColumn_->setSpacing(kSectionSpacing);
  // The callback looks the action up in actions_ when it is pressed, as the other rows do, so no
  // second copy is held.
  localTest_ = new CompanionNotice(streamingTestNotice([this] { runIf(actions_.stopLocalTest); }), opener_, this);
  for (QWidget* notice : {static_cast<QWidget*>(tailscale_), static_cast<QWidget*>(localNetwork_), errorSection_,
                          static_cast<QWidget*>(localTest_)}) {
    // Hidden explicitly, so that showing the menu does not show them too. A hidden widget takes
    // neither height nor spacing in the column, so the gaps stay even whichever notices are
    // visible.
    notice->hide();
    column_->addWidget(notice);
  }
  // Each builder appends its group to the column, so the order of these calls is the order on
  // screen.
  buildFinishSetup();
  buildDevices(std::move(now));
  buildThisMac();
  column_->addWidget(buildFooter(std::move(openSettingsWindow)));
  // Brings the widgets to the default snapshot's state. It comes last because apply() uses
  // pointers that the builders above set.
  apply(snapshot_);
}

QWidget* CompanionMenuContent::buildHeader() {
  auto* header = new QWidget(this);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(12);
  row->addWidget(new CompanionAppIcon(CompanionAppIcon::Size::regular, header), 0, Qt::AlignVCenter);
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(new CompanionTextLabel("Tandrel Companion", CompanionTextStyle::headline,
                                           CompanionThemeColor::primaryText, 16,
                                           CompanionTextLabel::Lines::elideRight, header));
  // Filled from the default snapshot here; apply() replaces tone and title.
  status_ = new CompanionStatusLine(snapshot_.status.tone(), QString::fromStdString(snapshot_.status.title()), header);
  titles->addWidget(status_);
  row->addLayout(titles, 1);
  return header;
}

// The group is always built, and apply() shows it when the layout asks for it. The states given to
// the two rows here last only until the constructor's own apply().
void CompanionMenuContent::buildFinishSetup() {
  setup_ = new CompanionGroup(QString("Finish setup"), QString("Tandrel needs both to show and control this computer."),
                              this);
  screenRecording_ =
      new CompanionPermissionRow("rectangle.inset.filled.badge.record", "Screen Recording", false, true,
                                 QString("companion.menu.allowScreenRecording"),
                                 [this] { runIf(actions_.requestScreenRecording); }, setup_);
  accessibility_ = new CompanionPermissionRow("accessibility", "Accessibility", false, false,
                                              QString("companion.menu.allowAccessibility"),
                                              [this] { runIf(actions_.requestAccessibility); }, setup_);
  setup_->addRow(screenRecording_);
  setup_->addRow(new CompanionGroupDivider(setup_));
  setup_->addRow(accessibility_);
  column_->addWidget(setup_);
}

void CompanionMenuContent::buildDevices(PairingQRExpiry::Now now) {
  devicesGroup_ = new CompanionGroup(QString("Devices"), std::nullopt, this);
  noDevices_ = withDivider(new CompanionPlaceholderRow("No devices yet"), devicesGroup_);
  devicesGroup_->addRow(noDevices_);
  // Device rows get a column of their own, so applyDevices() can add and reorder them without
  // disturbing the placeholder above or the rows below.
  auto* devices = new QWidget(devicesGroup_);
  deviceColumn_ = new QVBoxLayout(devices);
  deviceColumn_->setContentsMargins(0, 0, 0, 0);
  deviceColumn_->setSpacing(0);
  devicesGroup_->addRow(devices);
  // Empty until apply() has a text for it. The row is kept apart from its pair because the text is
  // set on the one and visibility on the other.
  moreDevicesRow_ = new CompanionPlaceholderRow({});
  moreDevicesRow_->setObjectName("companion.menu.moreDevices");
  moreDevices_ = withDivider(moreDevicesRow_, devicesGroup_);
  devicesGroup_->addRow(moreDevices_);
  newCode_ = new CompanionActionRow("plus", "New code", [this] { runIf(actions_.beginPairing); }, devicesGroup_);
  newCode_->setObjectName("companion.menu.newCode");
  devicesGroup_->addRow(newCode_);
  // Takes turns with the "New code" row: apply() shows exactly one of the two, and both start
  // pairing through the same action.
  pairingCode_ = new CompanionMenuPairingCode([this] { runIf(actions_.beginPairing); }, std::move(now), devicesGroup_);
  devicesGroup_->addRow(pairingCode_);
  column_->addWidget(devicesGroup_);
}

void CompanionMenuContent::buildThisMac() {
  thisMac_ = new CompanionGroup(QString("This computer"), std::nullopt, this);
  allowConnections_ = new CompanionToggleRow("Allow connections", QString("companion.menu.allowConnections"), thisMac_);
  // The switch shows the snapshot's state; the new one arrives with the next snapshot.
  allowConnections_->setOnChange([this](bool on) {
    // The request goes first, then the switch returns to the last applied state. With connections
    // on, switching off asks for false and shows on again until a snapshot says off. If the
    // request applies a snapshot before it returns, snapshot_ is already the new one and the
    // switch follows it.
    if (actions_.setListenerEnabled) actions_.setListenerEnabled(on);
    allowConnections_->setOn(snapshot_.isListenerEnabled);
  });
  openAtLogin_ = new CompanionToggleRow("Open at login", QString("companion.menu.openAtLogin"), thisMac_);
  openAtLogin_->setOnChange([this](bool on) {
    if (actions_.setOpenAtLogin) actions_.setOpenAtLogin(on);
    // If the setting does not change, no snapshot has to arrive to correct the switch; it already
    // shows the old state.
    openAtLogin_->setOn(snapshot_.opensAtLogin);
  });
  approval_ = new CompanionMenuLoginItemApproval([this] { runIf(actions_.openLoginItemsSettings); }, thisMac_);
  checkForUpdates_ = new CompanionActionRow("arrow.down.circle", "Check for updates\u2026",
                                            [this] { runIf(actions_.checkForUpdates); }, thisMac_);
  checkForUpdates_->setObjectName("companion.menu.checkForUpdates");
  thisMac_->addRow(allowConnections_);
  thisMac_->addRow(new CompanionGroupDivider(thisMac_));
  thisMac_->addRow(openAtLogin_);
  // No divider between this and the switch above: the approval belongs to "Open at login", and
  // when hidden it leaves no stray line.
  thisMac_->addRow(approval_);
  thisMac_->addRow(new CompanionGroupDivider(thisMac_));
  thisMac_->addRow(checkForUpdates_);
  column_->addWidget(thisMac_);
}

QWidget* CompanionMenuContent::buildFooter(std::function<void()> openSettingsWindow) {
  auto* footer = new QWidget(this);
  auto* row = new QHBoxLayout(footer);
  row->setContentsMargins(0, 0, 0, 0);
  auto* settings = new CompanionPushButton("Settings\u2026", footer);
  settings->setObjectName("companion.menu.settings");
  // The connection holds the only copy of this callback, as it is not one of the actions. With the
  // menu as context object, the connection ends with the menu.
  QObject::connect(settings, &QPushButton::clicked, this,
                   [open = std::move(openSettingsWindow)] { runIf(open); });
  auto* quit = new CompanionPushButton("Quit", footer);
  quit->setObjectName("companion.menu.quit");
  QObject::connect(quit, &QPushButton::clicked, this, [this] { runIf(actions_.quit); });
  row->addWidget(settings, 0, Qt::AlignVCenter);
  // The stretch pushes the two buttons to opposite edges.
  row->addStretch(1);
  row->addWidget(quit, 0, Qt::AlignVCenter);
  return footer;
}

void CompanionMenuContent::apply(const CompanionMenuSnapshot& snapshot) {
  // An equal snapshot costs nothing. The flag lets the first call through: the constructor passes
  // snapshot_ itself, which would otherwise count as unchanged and leave the widgets without their
  // state.
  if (applied_ && snapshot == snapshot_) return;
  applied_ = true;
  // Stored before the widgets are touched, since the switches' handlers read their state from it.
  snapshot_ = snapshot;
  const CompanionMenuLayout layout = menuLayout(snapshot);

  status_->set(snapshot.status.tone(), QString::fromStdString(snapshot.status.title()));
  tailscale_->setVisible(snapshot.showsTailscaleNotice);
  localNetwork_->setVisible(snapshot.showsLocalNetworkNotice);
  applyErrors(snapshot.errorMessages);
  localTest_->setVisible(snapshot.showsLocalTestNotice);

  setup_->setVisible(layout.showsFinishSetup);
  screenRecording_->setState(layout.screenRecordingGranted, layout.screenRecordingProminent);
  accessibility_->setState(layout.accessibilityGranted, layout.accessibilityProminent);

  noDevices_->setVisible(layout.showsNoDevices);
  applyDevices(snapshot.devices);
  moreDevices_->setVisible(layout.moreDevicesText.has_value());
  // Without a text the row is hidden and keeps its old one, which is replaced before it is shown
  // again.
  if (layout.moreDevicesText) moreDevicesRow_->textLabel().setText(QString::fromStdString(*layout.moreDevicesText));
  newCode_->setVisible(layout.showsNewCodeRow);
  newCode_->setEnabled(layout.newCodeEnabled);
  pairingCode_->setVisible(!layout.showsNewCodeRow);
  // Without a code there is nothing to set, and the widget keeps what it last had.
  if (snapshot.pairingCode) pairingCode_->set(*snapshot.pairingCode, snapshot.canBeginPairing);

  thisMac_->setNote(layout.updaterNote ? std::optional<QString>(QString::fromStdString(*layout.updaterNote))
                                       : std::nullopt);
  allowConnections_->setOn(snapshot.isListenerEnabled);
  openAtLogin_->setOn(snapshot.opensAtLogin);
  approval_->setVisible(layout.showsLoginItemApproval);
  checkForUpdates_->setEnabled(layout.checkForUpdatesEnabled);
  // Rows may have appeared or gone, so whatever lays this widget out has to ask for its size
  // again.
  updateGeometry();
}

// Moves notices that are still wanted from errors_ to a new list, then deletes the rest. From A, B
// to B, C: B is reused, C is built, A is left over and deleted. A match is taken out of errors_ at
// once, so a message given twice gets two notices.
void CompanionMenuContent::applyErrors(const std::vector<std::string>& messages) {
  std::vector<std::pair<std::string, CompanionNotice*>> kept;
  for (const std::string& message : messages) {
    auto existing = std::find_if(errors_.begin(), errors_.end(), [&](const auto& e) { return e.first == message; });
    CompanionNotice* notice = nullptr;
    if (existing != errors_.end()) {
      notice = existing->second;
      errors_.erase(existing);
    } else {
      notice = new CompanionNotice(errorNotice(message), opener_, errorSection_);
    }
    // Taking the notice out and adding it at the end puts the notices in the order of the
    // messages, also when a kept one has moved. For a new notice the removal does nothing.
    errorColumn_->removeWidget(notice);
    errorColumn_->addWidget(notice);
    notice->show();
    kept.emplace_back(message, notice);
  }
  // What is left matched no message. Deleting a widget also takes it out of its layout.
  for (auto& [text, notice] : errors_) delete notice;
  errors_ = std::move(kept);
  // An empty section left visible would still cost the column one spacing.
  errorSection_->setVisible(!errors_.empty());
}

// Rows are matched by id, not by name: a renamed device keeps its row and gets the new name. The
// map is sorted by id, but the order on screen is the snapshot's, as each container is put at the
// end of the column in turn.
void CompanionMenuContent::applyDevices(const std::vector<CompanionMenuSnapshot::Device>& devices) {
  std::map<std::string, DeviceEntry> kept;
  for (const CompanionMenuSnapshot::Device& device : devices) {
    auto existing = deviceEntries_.find(device.id);
    DeviceEntry entry{};
    if (existing != deviceEntries_.end()) {
      entry = existing->second;
      deviceEntries_.erase(existing);
    } else {
      entry.row = new CompanionDeviceRow({});
      // The row was made without a parent; the container adopts it here and is itself owned by the
      // device column's widget.
      entry.container = withDivider(entry.row, deviceColumn_->parentWidget());
    }
    entry.row->setName(QString::fromStdString(device.name));
    deviceColumn_->removeWidget(entry.container);
    deviceColumn_->addWidget(entry.container);
    entry.container->show();
    kept.emplace(device.id, entry);
  }
  // These devices are no longer listed. The container is deleted, not the row, so the divider goes
  // as well.
  for (auto& [id, entry] : deviceEntries_) delete entry.container;
  deviceEntries_ = std::move(kept);
}

// In the order shown. The menu owns the notices, and a later apply() may delete them, so the
// pointers should not be kept.
std::vector<CompanionNotice*> CompanionMenuContent::errorNotices() const {
  std::vector<CompanionNotice*> notices;
  for (const auto& [text, notice] : errors_) notices.push_back(notice);
  return notices;
}

// The width asked about is ignored, because the menu has only one. A layout without height for
// width answers -1 and the size hint is used; an answer of 400 is returned as it is.
int CompanionMenuContent::heightForWidth(int) const {
  // Without a wrapping text shown the layout has no height for a width.
  const int height = column_->totalHeightForWidth(kWidth);
  return height >= 0 ? height : column_->totalSizeHint().height();
}

// Goes through heightForWidth(), so both ways of asking give the same height.
QSize CompanionMenuContent::sizeHint() const { return {kWidth, heightForWidth(kWidth)}; }

}  // namespace tandrel::ui
