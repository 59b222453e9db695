/*
 * Holds the table of gallery fixtures, each with a name, a description and a function that builds
 * a widget from the gallery context, and builds four component sheets itself. The sheets share one
 * helper that makes a fixed-width widget with a vertical layout; each then fills it from top to
 * bottom and gives its parts object names. The table also refers to builders for the first-launch,
 * menu and settings windows. Lookup by name walks the table, and no widget is built until a caller
 * runs an entry's function.
 */
#include "shell/gallery/gallery_fixtures.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include "ui/companion_action_row.h"
#include "ui/companion_app_icon.h"
#include "ui/companion_device_row.h"
#include "ui/companion_group.h"
#include "ui/companion_group_divider.h"
#include "ui/companion_placeholder_row.h"
#include "ui/companion_notice.h"
#include "ui/companion_permission_row.h"
#include "ui/companion_row_layout.h"
#include "ui/companion_row_value.h"
#include "ui/companion_status_line.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/core/companion_notice_content.h"
#include "ui/core/pairing_qr_texts.h"
#include "ui/pairing_qr_expiry.h"
#include "ui/pairing_qr_image.h"
#include "shell/gallery/first_launch_fixtures.h"
#include "shell/gallery/menu_fixtures.h"
#include "shell/gallery/settings_fixtures.h"

namespace tandrel::ui {
namespace {

using Kind = CompanionStatusLinePolicy::Status::Kind;
using Status = CompanionStatusLinePolicy::Status;

// A menu-wide column on the window background.
std::unique_ptr<QWidget> makeSheet(const char* name, QVBoxLayout*& column) {
  // Returns the sheet and, through the second parameter, its column. The column belongs to the
  // sheet, so the pointer is good only while the sheet lives.
  auto sheet = std::make_unique<QWidget>();
  sheet->setObjectName(name);
  sheet->setAutoFillBackground(true);
  sheet->setFixedWidth(340);
  column = new QVBoxLayout(sheet.get());
  // With 16 on each side of a 340 sheet, 308 is left for the content.
  column->setContentsMargins(16, 16, 16, 16);
  column->setSpacing(16);
  return sheet;
}

// Sets the name and returns the pointer in its own type, so a widget can be created, named and
// added in one expression while its own methods stay reachable.
template <typename Widget>
Widget* named(Widget* widget, const char* name) {
  widget->setObjectName(name);
  return widget;
}

// Shows the row kinds in three cards under a header. Widgets placed in the sheet's layouts become
// its children and are freed with it, so those raw pointers need no delete.
std::unique_ptr<QWidget> kitSheet(const GalleryContext& context) {
  QVBoxLayout* column = nullptr;
  auto sheet = makeSheet("kit", column);
  // Made without a parent; the sheet takes it over, with the two icons and the status line, when
  // it is added to the column below.
  auto* header = new QHBoxLayout;
  header->setSpacing(8);
  header->addWidget(named(new CompanionAppIcon(CompanionAppIcon::Size::regular), "kit.appIcon.regular"));
  header->addWidget(named(new CompanionAppIcon(CompanionAppIcon::Size::large), "kit.appIcon.large"));
  const Status ready = Status::plain(Kind::readyConnected);
  // The stretch of 1 gives the status line all the width the icons leave.
  header->addWidget(
      named(new CompanionStatusLine(ready.tone(), QString::fromStdString(ready.title())), "kit.statusLine"), 1);
  column->addLayout(header);

  auto* setup = named(new CompanionGroup(QString("Finish setup"),
                                         QString("Tandrel needs both to show and control this computer."), sheet.get()),
                      "kit.group.setup");
  // The two flags vary over the three permission rows: false and true for the prominent one, false
  // and false for the default, true and true for the granted one.
  setup->addRow(named(new CompanionPermissionRow("rectangle.inset.filled.badge.record", "Screen Recording", false,
                                                 true, QString("kit.permission.prominent.allow"), context.onButton),
                      "kit.permission.prominent"));
  setup->addRow(new CompanionGroupDivider);
  setup->addRow(named(new CompanionPermissionRow("accessibility", "Accessibility", false, false,
                                                 QString("kit.permission.default.allow"), context.onButton),
                      "kit.permission.default"));
  setup->addRow(new CompanionGroupDivider);
  setup->addRow(named(new CompanionPermissionRow("accessibility", "Accessibility", true, true, std::nullopt,
                                                 context.onButton),
                      "kit.permission.granted"));
  column->addWidget(setup);

  auto* devices = named(new CompanionGroup(QString("Devices"), std::nullopt, sheet.get()), "kit.group.devices");
  devices->addRow(named(new CompanionDeviceRow("Anna\u2019s iPhone"), "kit.device.iphone"));
  devices->addRow(new CompanionGroupDivider);
  devices->addRow(named(new CompanionDeviceRow("Studio iPad Pro of the Design Team on the Third Floor (12.9-inch)"),
                        "kit.device.long"));
  devices->addRow(new CompanionGroupDivider);
  devices->addRow(named(new CompanionPlaceholderRow("No devices yet"), "kit.placeholder"));
  devices->addRow(new CompanionGroupDivider);
  devices->addRow(named(new CompanionActionRow("plus", "New code", context.onButton), "kit.action.enabled"));
  devices->addRow(new CompanionGroupDivider);
  auto* disabled = named(new CompanionActionRow("arrow.down.circle", "Check for updates\u2026", context.onButton),
                         "kit.action.disabled");
  // Disabled after creation, so the row is built like the enabled one and differs in its state.
  disabled->setEnabled(false);
  devices->addRow(disabled);
  devices->addRow(new CompanionGroupDivider);
  auto* pressed = named(new CompanionActionRow("plus", "New code", context.onButton), "kit.action.pressed");
  // The pressed look is set from code, so it shows without a pointer holding the row.
  pressed->setDown(true);
  devices->addRow(pressed);
  column->addWidget(devices);

  auto* mac = named(new CompanionGroup(QString("This computer"),
                                       QString("Your iPad or iPhone can only reach this computer while the Companion is "
                                               "running. This computer then shows up in Tandrel by itself."),
                                       sheet.get()),
                    "kit.group.thisMac");
  auto* on = named(new CompanionToggleRow("Allow connections", QString("kit.toggle.on.switch")), "kit.toggle.on");
  on->setOn(true);
  mac->addRow(on);
  mac->addRow(new CompanionGroupDivider);
  mac->addRow(named(new CompanionToggleRow("Open at login", QString("kit.toggle.off.switch")), "kit.toggle.off"));
  mac->addRow(new CompanionGroupDivider);
  // The value row is put together by hand: a plain widget gets the row layout, with a label and a
  // value side by side.
  auto* valueRow = named(new QWidget, "kit.value.row");
  QHBoxLayout* valueLayout = makeRowLayout(*valueRow, 8);
  // The label has stretch 1 and the value none, so the label takes the spare width and the value
  // sits at the far end.
  valueLayout->addWidget(new CompanionTextLabel("Updates", CompanionTextStyle::body, CompanionThemeColor::primaryText,
                                                16, CompanionTextLabel::Lines::elideRight),
                         1);
  valueLayout->addWidget(
      named(new CompanionRowValue("Starting\u2026", CompanionRowValue::Tone::progress), "kit.value.progress"));
  mac->addRow(valueRow);
  column->addWidget(mac);
  // Spare height collects in this stretch at the bottom, so the cards are not pulled apart when
  // the sheet is taller than they need.
  column->addStretch(1);
  return sheet;
}

// Shows the notice kinds in their cards, then one with its card switched off. The opener is
// dereferenced for each notice, so the context must carry one.
std::unique_ptr<QWidget> noticeSheet(const GalleryContext& context) {
  QVBoxLayout* column = nullptr;
  auto sheet = makeSheet("notices", column);
  column->setSpacing(12);
  column->addWidget(named(new CompanionNotice(tailscaleNotice(std::nullopt), *context.opener), "notice.tailscale"));
  column->addWidget(named(new CompanionNotice(localNetworkNotice(), *context.opener), "notice.localNetwork"));
  column->addWidget(named(new CompanionNotice(errorNotice("Connections stopped because of an error."),
                                              *context.opener),
                          "notice.error"));
  column->addWidget(
      named(new CompanionNotice(streamingTestNotice(context.onButton), *context.opener), "notice.streamingTest"));
  // The same Tailscale notice as the first, but with a text of its own passed in place of none.
  auto* bare = named(new CompanionNotice(tailscaleNotice(std::string("Pairing starts here as soon as Tailscale "
                                                                     "connects.")),
                                         *context.opener),
                     "notice.bare");
  bare->setHasCard(false);
  column->addWidget(bare);
  column->addStretch(1);
  return sheet;
}

// The context goes unused, but the parameter stays so that the function has the same signature as
// the other builders in the table.
std::unique_ptr<QWidget> statusSheet(const GalleryContext&) {
  QVBoxLayout* column = nullptr;
  auto sheet = makeSheet("status", column);
  column->setSpacing(8);
  // Eleven statuses with their object names, then a streaming status whose display name is
  // over-long. The order here is the order on the sheet. Tone and title are asked of the status
  // itself, so the lines follow the policy and not copied texts.
  const std::vector<std::pair<const char*, Status>> statuses{
      {"status.streamingTest", Status::streamingTest("Built-in Display")},
      {"status.streaming", Status::streaming("Studio Display")},
      {"status.off", Status::plain(Kind::off)},
      {"status.tailscaleNotConnected", Status::plain(Kind::tailscaleNotConnected)},
      {"status.needsAttention", Status::plain(Kind::needsAttention)},
      {"status.preparingStream", Status::plain(Kind::preparingStream)},
      {"status.setupRequired", Status::plain(Kind::setupRequired)},
      {"status.starting", Status::plain(Kind::starting)},
      {"status.readyWaitingForDevice", Status::plain(Kind::readyWaitingForDevice)},
      {"status.readyConnected", Status::plain(Kind::readyConnected)},
      {"status.ready", Status::plain(Kind::ready)},
      {"status.longName", Status::streaming("A display whose name is far too long for one line of the menu")},
  };
  for (const auto& [name, status] : statuses)
    column->addWidget(named(new CompanionStatusLine(status.tone(), QString::fromStdString(status.title())), name));
  column->addStretch(1);
  return sheet;
}

// Shows the same QR picture at two sizes, with the code and the expiry line between them.
std::unique_ptr<QWidget> qrSheet(const GalleryContext& context) {
  QVBoxLayout* column = nullptr;
  auto sheet = makeSheet("qr", column);
  // Replaces the helper's 340. With the 24 margins set next, 360 leaves 312, room for the 240
  // picture with 36 on either side.
  sheet->setFixedWidth(360);
  column->setContentsMargins(24, 24, 24, 24);
  column->setAlignment(Qt::AlignHCenter);
  column->addWidget(named(new PairingQRImage(context.qrImage, 240), "qr.large"), 0, Qt::AlignHCenter);
  auto* code = named(new CompanionTextLabel("987654", CompanionTextStyle::largeCode, CompanionThemeColor::primaryText,
                                            43, CompanionTextLabel::Lines::elideRight),
                     "qr.code");
  code->setAlignment(Qt::AlignCenter);
  code->setAccessibleName(QString::fromStdString(codeAccessibilityLabel("987654")));
  column->addWidget(code);
  const auto now = context.now;
  // With a clock that stays at now, 299 seconds is 4 minutes 59 left, however long the sheet is
  // shown.
  auto* expiry = named(new PairingQRExpiry(now + std::chrono::seconds(299), [now] { return now; }), "qr.expiry");
  expiry->setAlignment(Qt::AlignCenter);
  column->addWidget(expiry, 0, Qt::AlignHCenter);
  column->addWidget(named(new PairingQRImage(context.qrImage, 176), "qr.small"), 0, Qt::AlignHCenter);
  return sheet;
}

}  // namespace

const std::vector<GalleryFixture>& galleryFixtures() {
  // Built on the first call and kept until the program ends, so references and pointers into it
  // stay valid. Being const, it cannot grow and move its entries. The functions are only stored
  // here, not called.
  static const std::vector<GalleryFixture> fixtures{
      {"kit", "every row kind, enabled, disabled and pressed; cards with a wrapping note", kitSheet},
      {"notices", "the four menu notices and the bare first-launch variant", noticeSheet},
      {"status", "the eleven status lines and an over-long display name", statusSheet},
      {"qr", "a pairing QR code at 240 and 176 with its code and expiry line", qrSheet},
      {"menu-first-start", "the tray window at first start: starting on a session that grants neither permission",
       menuFirstStart},
      {"menu-code", "the tray window with a code and three devices", menuWaitingForDevice},
      {"menu-attention", "the tray window needing attention, with the Local Network and error notices",
       menuNeedsAttention},
      {"menu-streaming-test", "the tray window during a streaming test, with all four notice kinds",
       menuStreamingTest},
      {"menu-seven", "the tray window with seven devices, the approval block and the updater note",
       menuSevenDevices},
      {"first-launch-both-required", "the first-launch window with both permissions required", firstLaunchBothRequired},
      {"first-launch-accessibility-pending", "the first-launch window waiting for Accessibility",
       firstLaunchAccessibilityPending},
      {"first-launch-wayland", "the first-launch window in a Wayland session: why neither can be allowed",
       firstLaunchWayland},
      {"first-launch-code-hidden", "the first-launch window's pairing step with the code hidden",
       firstLaunchCodeHidden},
      {"first-launch-code", "the first-launch window showing a code and its expiry line", firstLaunchCode},
      {"first-launch-qr", "the first-launch window showing the QR code beside its code", firstLaunchQR},
      {"first-launch-tailscale-required", "the first-launch window while Tailscale is not connected",
       firstLaunchTailscaleRequired},
      {"first-launch-restarting", "the first-launch window restarting the app", firstLaunchRestarting},
      {"first-launch-pairing-error", "the first-launch window's code with a pairing error beneath",
       firstLaunchPairingError},
      {"pairing-qr", "the pairing QR window with a code, its QR code and expiry line", pairingQRWindow},
      {"settings-general", "the settings window's General tab: the login item on, updates from the package",
       settingsGeneral},
      {"settings-network", "the settings window's Network tab, reachable on both tailnet addresses", settingsNetwork},
      {"settings-permissions", "the settings window's Permissions tab with both granted", settingsPermissions},
      {"settings-permissions-wayland", "the Permissions tab in a Wayland session: why neither can be allowed",
       settingsPermissionsWayland},
      {"settings-video", "the settings window's Video tab, ready for a streaming test", settingsVideo},
      {"settings-security", "the settings window's Security tab with the fingerprint and two paired devices",
       settingsSecurity},
      {"licenses", "the licences sheet's list", licensesList},
      {"licenses-detail", "the licences sheet showing the attributions", licensesDetail},
  };
  return fixtures;
}

std::filesystem::path builtLicensesFolder() { return TANDREL_BUILT_LICENSES_FOLDER; }

// Gives a pointer into the table, which the caller must not delete, or null when no entry has that
// name. The match is exact: "qr" finds the sheet and not "pairing-qr". With two entries of one
// name the first would win.
const GalleryFixture* findGalleryFixture(const std::string& name) {
  for (const GalleryFixture& fixture : galleryFixtures())
    if (fixture.name == name) return &fixture;
  return nullptr;
}

}  // namespace tandrel::ui
