/*
 * Builds a page of two steppers with "Save", a test button and a fixed note, and connects them to
 * the view. A step is written into the view's field at once, while save() waits for its button.
 * update() goes the other way: the two numbers come from the view, the status and the test button
 * from the snapshot. testKind_ carries the button's meaning from the last update() to the next
 * click.
 */
#include "ui/settings/settings_video_tab.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/companion_settings_view.h"
#include "ui/companion_accessibility.h"
#include "ui/companion_row_symbol.h"
#include "ui/companion_text_label.h"
#include "ui/settings/settings_form.h"
#include "ui/settings/settings_stepper.h"

namespace tandrel::ui {

SettingsVideoTab::SettingsVideoTab(app::CompanionSettingsView& view, QWidget* parent) : QWidget(parent), view_(view) {
  auto* column = makeTabColumn(this);
  auto* quality = addSection(column, QStringLiteral("Streaming quality"));
  // The stepper keeps a reference to the rule and the handler one to the view, so both must live
  // as long as the stepper.
  framesPerSecond_ = new SettingsStepper(app::CompanionSettingsStepper::framesPerSecond(),
                                         [&view](std::int64_t value) { view.framesPerSecond = value; });
  bitrate_ = new SettingsStepper(app::CompanionSettingsStepper::bitrateMbps(),
                                 [&view](std::int64_t value) { view.bitrateMbps = value; });
  quality->addRow(framesPerSecond_);
  quality->addRow(bitrate_);
  auto* save = new QPushButton(QStringLiteral("Save"));
  save->setAutoDefault(false);
  connect(save, &QPushButton::clicked, this, [&view] { view.save(); });
  addButtonRow(quality, save);

  auto* test = addSection(column, QStringLiteral("Test on this computer"));
  status_ = addValueRow(test, QStringLiteral("Status"));
  test->addRow(makeCaption(
      QStringLiteral("Streaming to your devices starts on its own. This only checks that this computer can stream.")));
  // Made without a title: the first update() sets it together with the kind. Until then testKind_
  // is none and a click does nothing.
  test_ = new QPushButton;
  test_->setAutoDefault(false);
  connect(test_, &QPushButton::clicked, this, [this] {
    // Stopping may re-render at once and turn the button into "Run": read
    // the kind before acting, so a Stop never starts the test again.
    const auto kind = testKind_;
    if (kind == app::CompanionSettingsTestButton::Kind::stop) view_.stopTest();
    if (kind == app::CompanionSettingsTestButton::Kind::run) view_.startTest();
  });
  addButtonRow(test, test_);

  auto* without = addSection(column, QStringLiteral("Without the Companion"));
  auto* note = new QWidget;
  markAsAccessibilityLayout(*note);
  auto* noteRow = new QHBoxLayout(note);
  noteRow->setContentsMargins(0, 0, 0, 0);
  noteRow->addWidget(new CompanionRowSymbol("arrow.triangle.2.circlepath", CompanionThemeColor::secondaryText));
  noteRow->addWidget(new CompanionTextLabel(
                         QStringLiteral("A VNC server on this computer, where one runs, keeps working without the "
                                        "Companion."),
                                            CompanionTextStyle::body, CompanionThemeColor::secondaryText, 0,
                                            CompanionTextLabel::Lines::wrap),
                     1);
  without->addRow(note);
  column->addStretch();
  alignValueColumns(*this);
}

void SettingsVideoTab::update(const app::CompanionSettingsVideoSnapshot& snapshot) {
  // Taken from the view, where the steppers write, so a step not yet saved survives a refresh.
  // SettingsStepper::update() does not call the change handler, so nothing is written back from
  // here.
  framesPerSecond_->update(view_.framesPerSecond);
  bitrate_->update(view_.bitrateMbps);
  setTextIfChanged(status_, QString::fromStdString(app::videoStatusText(snapshot)));
  const auto button = app::videoTestButton(snapshot);
  // Title and kind must come from the same snapshot, as the click handler goes by the kind alone.
  testKind_ = button.kind;
  test_->setVisible(button.kind != app::CompanionSettingsTestButton::Kind::none);
  // Kind none gets the "Run" title too, which does not show because the button is hidden then.
  const QString title = button.kind == app::CompanionSettingsTestButton::Kind::stop
                            ? QStringLiteral("Stop")
                            : QStringLiteral("Run a streaming test");
  if (test_->text() != title) test_->setText(title);
  test_->setEnabled(button.enabled);
}

}  // namespace tandrel::ui
