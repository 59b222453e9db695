/*
 * Builds the updater's dialogs in code and holds at most one of them at a time. offer() and
 * inform() each assemble a dialog, wire its button box to it and hand it to show(), which rejects
 * the window before it and takes ownership. The answer to an offer runs from the button box
 * through QDialog::finished to the callback, so a click, a close and a replacement share one path.
 * Both calls return before the user has decided.
 */
#include "platform/update_qt/qt_update_prompts.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace tandrel::platform {
namespace {

// A string_view need not end in a null byte, so the length is passed along.
QString text(std::string_view value) { return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())); }

// The parent owns the label. `name` is a fixed handle for finding the widget, while assistive
// tools get the shown text itself.
QLabel* plainLabel(const QString& value, const char* name, QWidget* parent) {
  auto* label = new QLabel(parent);
  // Feed texts are never read as markup or links.
  label->setTextFormat(Qt::PlainText);
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  label->setWordWrap(true);
  label->setText(value);
  label->setObjectName(name);
  label->setAccessibleName(value);
  return label;
}

// The role, not the title, decides whether a click makes the box emit accepted or rejected.
QPushButton* button(QDialogButtonBox* box, std::string_view title, QDialogButtonBox::ButtonRole role,
                    const char* name) {
  auto* added = box->addButton(text(title), role);
  added->setObjectName(name);
  added->setAccessibleName(text(title));
  return added;
}

}  // namespace

std::string updateOfferHeadline(const std::string& version) { return "Tandrel Companion " + version + " is available."; }

QtUpdatePrompts::QtUpdatePrompts() = default;
// Defined here, where QDialog is a complete type, because the header only forward-declares it and
// unique_ptr must be able to delete it.
QtUpdatePrompts::~QtUpdatePrompts() = default;

// A closed dialog stays in window_ until the next show(), so a non-null pointer alone does not
// mean that a window is open.
QDialog* QtUpdatePrompts::openWindow() const { return window_ && window_->isVisible() ? window_.get() : nullptr; }

void QtUpdatePrompts::offer(const app::CompanionUpdateOffer& offer, std::function<void(bool)> answer) {
  auto dialog = std::make_unique<QDialog>();
  dialog->setWindowTitle(text(kUpdateOfferTitle));
  dialog->setObjectName("companion.update");
  auto* layout = new QVBoxLayout(dialog.get());
  // The headline is a temporary string; text() copies it into a QString before the statement ends,
  // so no view outlives it.
  layout->addWidget(plainLabel(text(updateOfferHeadline(offer.version)), "companion.update.headline", dialog.get()));
  auto* notes = new QPlainTextEdit(dialog.get());
  notes->setReadOnly(true);
  notes->setPlainText(text(offer.notes));
  notes->setObjectName("companion.update.notes");
  notes->setAccessibleName("Release notes");
  layout->addWidget(notes);
  auto* buttons = new QDialogButtonBox(dialog.get());
  if (offer.installable) {
    button(buttons, kUpdateLaterButton, QDialogButtonBox::RejectRole, "companion.update.later");
    // The default button is the one Enter presses.
    button(buttons, kUpdateInstallButton, QDialogButtonBox::AcceptRole, "companion.update.install")->setDefault(true);
  } else {
    layout->addWidget(plainLabel(text(kUpdateNotInstallableNote), "companion.update.note", dialog.get()));
    button(buttons, kUpdateOkButton, QDialogButtonBox::RejectRole, "companion.update.ok");
  }
  layout->addWidget(buttons);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog.get(), &QDialog::reject);
  // Closing the window declines; the answer comes once.
  const bool installable = offer.installable;
  // The dialog is also the context object, so the connection ends with it. The flag is captured by
  // value because `offer` is a reference that may be gone by the time the user answers.
  QObject::connect(dialog.get(), &QDialog::finished, dialog.get(),
                   [answer = std::move(answer), installable](int result) mutable {
                     // show() rejects the held window even if the user has closed it already,
                     // which can emit finished again; the emptied callback stops that second round
                     // here.
                     if (!answer) return;
                     auto once = std::move(answer);
                     // A moved-from std::function is in an unspecified state, so it is cleared
                     // explicitly.
                     answer = nullptr;
                     once(installable && result == QDialog::Accepted);
                   });
  show(std::move(dialog));
}

// An offer still on screen is declined by this call, since show() rejects it first.
void QtUpdatePrompts::inform(const std::string& message) {
  auto dialog = std::make_unique<QDialog>();
  dialog->setWindowTitle("Tandrel Companion");
  dialog->setObjectName("companion.updateResult");
  auto* layout = new QVBoxLayout(dialog.get());
  layout->addWidget(plainLabel(text(message), "companion.updateResult.message", dialog.get()));
  auto* buttons = new QDialogButtonBox(dialog.get());
  button(buttons, kUpdateOkButton, QDialogButtonBox::AcceptRole, "companion.updateResult.ok");
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog.get(), &QDialog::accept);
  layout->addWidget(buttons);
  show(std::move(dialog));
}

void QtUpdatePrompts::show(std::unique_ptr<QDialog> dialog) {
  // One updater window at a time; a replaced offer counts as declined.
  if (window_) window_->reject();
  // reject() ran the old offer's callback synchronously, so its answer is delivered before this
  // assignment destroys the old dialog.
  window_ = std::move(dialog);
  // window_ owns the dialog; if Qt also deleted it on close, it would be freed twice.
  window_->setAttribute(Qt::WA_DeleteOnClose, false);
  // open() returns at once, where exec() would run a nested event loop.
  window_->open();
  window_->raise();
  window_->activateWindow();
}

}  // namespace tandrel::platform
