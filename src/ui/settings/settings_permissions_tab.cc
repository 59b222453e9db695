/*
 * Shows two permissions, each as a row with a symbol, a title and either an Allow button or
 * "Granted", with a caption below for what blocks it. A click on Allow runs the callback given to
 * the row, which calls the view; the row does not change itself at that point. What is displayed
 * changes when update() brings a snapshot and passes a state to each row and an optional blocker
 * to each caption.
 */
#include "ui/settings/settings_permissions_tab.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/companion_settings_snapshots.h"
#include "app/companion_settings_view.h"
#include "ui/companion_accessibility.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_text_label.h"
#include "ui/settings/settings_form.h"

namespace tandrel::ui {

// `allow` must hold a callable: it is run unchecked on each click, and an empty std::function
// would throw.
SettingsPermissionRow::SettingsPermissionRow(const QString& title, std::function<void()> allow, QWidget* parent)
    : QWidget(parent), title_(title) {
  // One group named by the title, holding the button or "Granted".
  markAsAccessibilityGroup(*this);
  setAccessibleName(title);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(8);
  symbol_ = new CompanionRowSymbol("exclamationmark.circle.fill", CompanionThemeColor::warning);
  row->addWidget(symbol_, 0, Qt::AlignVCenter);
  // The title takes the free width; a stretch beside it would leave an
  // eliding label none.
  auto* heading = new CompanionTextLabel({}, CompanionTextStyle::body, CompanionThemeColor::primaryText, 0,
                                         CompanionTextLabel::Lines::elideRight);
  // The group already carries the title, so the visible heading is kept from screen readers, which
  // would otherwise meet the same words twice.
  hideFromAccessibility(*heading);
  heading->setText(title);
  row->addWidget(heading, 1, Qt::AlignVCenter);
  allow_ = new QPushButton(QStringLiteral("Allow"));
  allow_->setAutoDefault(false);
  connect(allow_, &QPushButton::clicked, this, [allow = std::move(allow)] { allow(); });
  row->addWidget(allow_, 0, Qt::AlignVCenter);
  granted_ = new CompanionTextLabel(QStringLiteral("Granted"), CompanionTextStyle::body,
                                    CompanionThemeColor::secondaryText, 0, CompanionTextLabel::Lines::elideRight);
  // With no stretch and a Preferred width the label can sit at its hinted width while the heading
  // takes the rest; Fixed holds its height.
  granted_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  row->addWidget(granted_, 0, Qt::AlignVCenter);
  // Leaves just one of Allow and "Granted" switched on before the first snapshot. It comes after
  // both are in the layout, since setVisible(true) on a widget without a parent opens it as a
  // window.
  update(app::CompanionPermissionState::required);
}

void SettingsPermissionRow::update(app::CompanionPermissionState state) {
  const auto trailing = app::settingsPermissionTrailing(title_.toStdString(), state);
  symbol_->setName(trailing.symbol);
  // One flag picks the whole look: true gives the warning colour and Allow, false the success
  // colour and "Granted".
  symbol_->setColorToken(trailing.showsAllow ? CompanionThemeColor::warning : CompanionThemeColor::success);
  allow_->setVisible(trailing.showsAllow);
  allow_->setAccessibleName(QString::fromStdString(trailing.accessibleName));
  granted_->setVisible(!trailing.showsAllow);
}

SettingsPermissionsTab::SettingsPermissionsTab(app::CompanionSettingsView& view, QWidget* parent) : QWidget(parent) {
  auto* column = makeTabColumn(this);
  auto* needed = addSection(column, QStringLiteral("Needed by Tandrel"));
  screenRecording_ = new SettingsPermissionRow(QStringLiteral("Screen Recording"), [&view] { view.allowScreenRecording(); });
  accessibility_ = new SettingsPermissionRow(QStringLiteral("Accessibility"), [&view] { view.allowAccessibility(); });
  // Both captions start empty; the window's constructor runs a first update(), which hides those
  // without a blocker before anything is shown.
  screenRecordingBlocked_ = makeCaption({});
  accessibilityBlocked_ = makeCaption({});
  needed->addRow(screenRecording_);
  needed->addRow(screenRecordingBlocked_);
  needed->addRow(accessibility_);
  needed->addRow(accessibilityBlocked_);
  auto* notes = addSection(column, {});
  notes->addRow(makeCaption(
      QStringLiteral("Screen Recording lets your devices see this computer. Accessibility lets them click and type.")));
  // No alignValueColumns() call here: the rows of this tab span the full width, so there is no
  // label column to align.
  column->addStretch();
}

namespace {

void showBlocker(CompanionTextLabel* caption, app::CompanionPrivacyPane pane,
                 const std::optional<app::CompanionPermissionBlocker>& blocker) {
  // Without a blocker the old line is cleared as well as hidden, so no stale text stays in the
  // label.
  setTextIfChanged(caption, blocker ? QString::fromStdString(app::permissionBlockerLine(pane, *blocker)) : QString());
  caption->setVisible(blocker.has_value());
}

}  // namespace

void SettingsPermissionsTab::update(const app::CompanionPermissionSnapshot& snapshot) {
  screenRecording_->update(snapshot.screenRecording);
  accessibility_->update(snapshot.accessibility);
  showBlocker(screenRecordingBlocked_, app::CompanionPrivacyPane::screenRecording, snapshot.screenRecordingBlocker);
  showBlocker(accessibilityBlocked_, app::CompanionPrivacyPane::accessibility, snapshot.accessibilityBlocker);
}

}  // namespace tandrel::ui
