/*
 * Lays out the Network tab: the connection switch, two editable fields, a status line beside
 * Apply, and the rules on who may connect. The fields work in both directions: the user's edits go
 * straight into the view's bonjourName and portText, and update() writes those strings back where
 * they differ. Typing applies nothing; the Apply button calls applyNetworkSettings(). The status,
 * the error and the refusal count come from the snapshot given to update().
 */
#include "ui/settings/settings_network_tab.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/companion_settings_view.h"
#include "ui/companion_text_label.h"
#include "ui/companion_toggle_row.h"
#include "ui/core/companion_text_style.h"
#include "ui/settings/settings_form.h"
#include "ui/settings/settings_status_label.h"

namespace tandrel::ui {

namespace {
// setText() does not emit textEdited, so a value written here does not loop back into the view.
void syncField(QLineEdit* field, const std::string& value) {
  const QString text = QString::fromStdString(value);
  if (field->text() != text) field->setText(text);
}

// The ready line may break only between its parts: before each address
// after the first (after the ", " that ends the line above) and before
// "· Tailscale only". Other states wrap at words.
QList<int> statusBreaks(const network::CompanionListenerState& state, const QString& text) {
  if (state.kind != network::CompanionListenerState::Kind::ready) return {};
  QList<int> breaks;
  qsizetype from = 0;
  // Each search starts behind the previous address, so equal addresses get a position each. For
  // "aa" and "bb" in "On aa, bb · Tailscale only", "aa" is found at 3 and moves `from` to 5, "bb"
  // is found at 7 and the dot at 10, so the breaks are 7 and 10.
  for (std::size_t i = 0; i < state.addresses.size(); ++i) {
    const QString address = QString::fromStdString(state.addresses[i]);
    const qsizetype at = text.indexOf(address, from);
    // An address that is not in the text ends the search; the breaks found so far are kept.
    if (at < 0) break;
    if (i > 0) breaks.push_back(static_cast<int>(at));
    from = at + address.size();
  }
  // Searched from the end, so a middle dot earlier in the text is not taken for this one.
  breaks.push_back(static_cast<int>(text.lastIndexOf(QChar(0x00B7))));
  return breaks;
}
}  // namespace

SettingsNetworkTab::SettingsNetworkTab(app::CompanionSettingsView& view, QWidget* parent)
    : QWidget(parent), view_(view) {
  auto* column = makeTabColumn(this);
  auto* connection = addSection(column, QStringLiteral("Connection"));
  allowsConnections_ = new CompanionToggleRow(QStringLiteral("Allow connections"), std::nullopt, nullptr,
                                              CompanionToggleRow::Layout::formRow);
  allowsConnections_->setOnChange([&view](bool on) { view.setAllowsConnections(on); });
  connection->addRow(allowsConnections_);
  // Plain fields: Return and the end of editing apply nothing.
  name_ = new QLineEdit;
  name_->setAccessibleName(QStringLiteral("Name shown in Tandrel"));
  connection->addRow(QStringLiteral("Name shown in Tandrel"), name_);
  port_ = new QLineEdit;
  port_->setAccessibleName(QStringLiteral("Port"));
  connection->addRow(QStringLiteral("Port"), port_);
  // textEdited fires for the user's input only, at each change, so the view already holds the
  // typed text when the next render() compares the two.
  connect(name_, &QLineEdit::textEdited, this, [&view](const QString& text) { view.bonjourName = text.toStdString(); });
  connect(port_, &QLineEdit::textEdited, this, [&view](const QString& text) { view.portText = text.toStdString(); });
  auto* statusRow = new QHBoxLayout;
  status_ = new SettingsStatusLabel(CompanionTextStyle::body, CompanionThemeColor::secondaryText);
  // Stretch 1 against the button's 0 gives the status line all the width that Apply leaves.
  statusRow->addWidget(status_, 1, Qt::AlignVCenter);
  apply_ = new QPushButton(QStringLiteral("Apply"));
  // Auto-default matters inside a QDialog: with it off, Return in a field would not press Apply
  // even there.
  apply_->setAutoDefault(false);
  connect(apply_, &QPushButton::clicked, this, [&view] { view.applyNetworkSettings(); });
  statusRow->addWidget(apply_, 0, Qt::AlignVCenter);
  connection->addRow(statusRow);
  applyError_ = makeCaption({}, true);
  connection->addRow(applyError_);

  auto* who = addSection(column, QStringLiteral("Who can connect"));
  // Both ranges are fixed text that update() leaves alone; if the accepted ranges change, these
  // strings need changing too.
  addValueRow(who, QStringLiteral("IPv4"), QStringLiteral("100.64.0.0/10"));
  addValueRow(who, QStringLiteral("IPv6"), QStringLiteral("fd7a:115c:a1e0::/48"));
  refused_ = addValueRow(who, QStringLiteral("Refused connections"));
  // Monospaced digits at the values' size: the monospaced family, as the kit
  // has no tabular figures.
  QFont digits = refused_->font();
  digits.setFamily(QString::fromUtf8(kMonospacedFamily));
  // The hint lets Qt pick another monospaced font where the named family is missing.
  digits.setStyleHint(QFont::Monospace);
  refused_->setFont(digits);
  who->addRow(makeCaption(
      QStringLiteral("Only devices signed in to your Tailscale network. Everything else is refused.")));
  column->addStretch();
  alignValueColumns(*this);
}

void SettingsNetworkTab::update(const app::CompanionSettingsNetworkSnapshot& snapshot) {
  allowsConnections_->setOn(snapshot.allowsConnections);
  // Both texts are read from the view, where unapplied edits are kept, and not from the snapshot;
  // this is what view_ is stored for.
  syncField(name_, view_.bonjourName);
  syncField(port_, view_.portText);
  const QString status = QString::fromStdString(app::networkStatusText(snapshot.listenerState));
  // The breaks are indexes into `status`, so they are worked out from the very string that is set
  // next.
  status_->setBreakPoints(statusBreaks(snapshot.listenerState, status));
  setTextIfChanged(status_, status);
  setTextIfChanged(applyError_, QString::fromStdString(snapshot.applyError.value_or("")));
  applyError_->setVisible(snapshot.applyError.has_value());
  setTextIfChanged(refused_, QString::fromStdString(app::groupedCount(snapshot.refusedConnections)));
}

}  // namespace tandrel::ui
