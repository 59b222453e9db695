/*
 * Declares the one widget that both the tray popup and the ordinary window show; CompanionMenuTray
 * moves the same instance between them. State comes in through apply(), and what the user does
 * leaves through the callbacks given to the constructor. The private build functions make the
 * sections, and the pointers below keep hold of the widgets that later snapshots change. Errors
 * and devices vary in number, so each has a container that ties a widget to its message or string
 * key.
 */
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ui/core/companion_menu_actions.h"
#include "ui/core/companion_menu_snapshot.h"
#include "ui/pairing_qr_expiry.h"

class QVBoxLayout;

namespace tandrel::ui {

class CompanionActionRow;
class CompanionDeviceRow;
class CompanionGroup;
class CompanionMenuLoginItemApproval;
class CompanionMenuPairingCode;
class CompanionNotice;
class CompanionPermissionRow;
class CompanionPlaceholderRow;
class CompanionStatusLine;
class CompanionToggleRow;
class UrlOpener;

// The tray window's column, 340 wide. It draws only its snapshot and calls
// only its actions; every widget is made once and updated in place, so
// press, hover and focus survive a new snapshot.
class CompanionMenuContent : public QWidget {
 public:
  // CompanionMenuTray::fitPopup() centres the popup by this width, so a content of another width
  // would sit off-centre: with 340 the left edge starts 170 px left of the icon's centre.
  static constexpr int kWidth = 340;

  // `opener` is kept as a reference and must outlive this widget.
  CompanionMenuContent(CompanionMenuActions actions, std::function<void()> openSettingsWindow, UrlOpener& opener,
                       PairingQRExpiry::Now now = {}, QWidget* parent = nullptr);

  void apply(const CompanionMenuSnapshot& snapshot);
  const CompanionMenuSnapshot& snapshot() const { return snapshot_; }

  bool hasHeightForWidth() const override { return true; }
  // Must be right before the widget is on screen: the tray asks for it ahead of show() to decide
  // whether the popup fits below the icon.
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

  CompanionStatusLine& statusLine() const { return *status_; }
  CompanionGroup& setupGroup() const { return *setup_; }
  CompanionGroup& devicesGroup() const { return *devicesGroup_; }
  CompanionGroup& thisMacGroup() const { return *thisMac_; }
  CompanionMenuPairingCode& pairingCode() const { return *pairingCode_; }
  CompanionToggleRow& allowConnections() const { return *allowConnections_; }
  CompanionToggleRow& openAtLogin() const { return *openAtLogin_; }
  // The error notices in list order.
  std::vector<CompanionNotice*> errorNotices() const;

 private:
  struct DeviceEntry {
    QWidget* container;
    CompanionDeviceRow* row;
  };

  QWidget* buildHeader();
  void buildFinishSetup();
  void buildDevices(PairingQRExpiry::Now now);
  void buildThisMac();
  QWidget* buildFooter(std::function<void()> openSettingsWindow);
  void applyErrors(const std::vector<std::string>& messages);
  void applyDevices(const std::vector<CompanionMenuSnapshot::Device>& devices);

  CompanionMenuActions actions_;
  UrlOpener& opener_;
  CompanionMenuSnapshot snapshot_;
  bool applied_ = false;

  QVBoxLayout* column_;
  CompanionStatusLine* status_ = nullptr;
  CompanionNotice* tailscale_ = nullptr;
  CompanionNotice* localNetwork_ = nullptr;
  QVBoxLayout* errorColumn_ = nullptr;
  QWidget* errorSection_ = nullptr;
  // A vector of pairs keeps the order of the list, which a map keyed by message would lose.
  std::vector<std::pair<std::string, CompanionNotice*>> errors_;
  CompanionNotice* localTest_ = nullptr;

  CompanionGroup* setup_ = nullptr;
  CompanionPermissionRow* screenRecording_ = nullptr;
  CompanionPermissionRow* accessibility_ = nullptr;

  CompanionGroup* devicesGroup_ = nullptr;
  QWidget* noDevices_ = nullptr;
  QVBoxLayout* deviceColumn_ = nullptr;
  // Iterates in key order, which need not be the order of the snapshot's device vector, so don't
  // take the display order from here.
  std::map<std::string, DeviceEntry> deviceEntries_;
  QWidget* moreDevices_ = nullptr;
  CompanionPlaceholderRow* moreDevicesRow_ = nullptr;
  CompanionActionRow* newCode_ = nullptr;
  CompanionMenuPairingCode* pairingCode_ = nullptr;

  CompanionGroup* thisMac_ = nullptr;
  CompanionToggleRow* allowConnections_ = nullptr;
  CompanionToggleRow* openAtLogin_ = nullptr;
  CompanionMenuLoginItemApproval* approval_ = nullptr;
  CompanionActionRow* checkForUpdates_ = nullptr;
};

}  // namespace tandrel::ui
