/*
 * Turns changes in the model into a redrawn first-launch window. Each observed value only requests
 * a render; the render reads a whole snapshot from the model, compares it with the last one and
 * then does nothing, swaps the code or replaces the content. A posted flag joins requests made
 * before the executor runs, and a liveness token stops a posted render from touching a destroyed
 * window. Closing is reported through a callback, with flags that filter out repeats and the
 * application's quit.
 */
#include "ui/first_launch/first_launch_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLocale>
#include <QVBoxLayout>

#include "app/companion_app_model.h"
#include "app/companion_configuration_store.h"
#include "app/companion_first_launch_steps.h"
#include "app/companion_permission_monitor.h"
#include "network/companion_listener.h"
#include "network/secure_pairing_coordinator.h"
#include "ui/first_launch/first_launch_content.h"

namespace tandrel::ui {

FirstLaunchWindow::FirstLaunchWindow(std::shared_ptr<app::CompanionAppModel> model, Environment environment,
                                     std::function<void(double)> onHeightChange)
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint),
      model_(std::move(model)),
      environment_(std::move(environment)),
      onHeightChange_(std::move(onHeightChange)),
      actions_(app::makeFirstLaunchActions(model_)),
      column_(new QVBoxLayout(this)) {
  setWindowTitle(QString::fromUtf8(app::first_launch_text::kWindowTitle));
  setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);
  observe(model_->firstLaunchPairingError());
  observe(model_->firstLaunchOpensAtLogin());
  observe(model_->firstLaunchPendingPermission());
  observe(model_->firstLaunchPairingQR());
  observe(model_->firstLaunchCodeRevealed());
  observe(model_->configurationStore().configuration());
  observe(model_->permissions()->snapshot());
  observe(model_->permissions()->screenRecordingAwaitsRelaunch());
  observe(model_->pairing()->activeInvitation());
  observe(model_->pairing()->pairedClients());
  observe(model_->listener()->state());
  // Draws at once, so that content() and fittingHeight() can be used as soon as the constructor
  // returns. It also clears the posted flag, so a render posted while subscribing finds nothing to
  // do.
  render();
  // Quitting closes every window: that close is not the user's.
  if (QCoreApplication* application = QCoreApplication::instance()) application->installEventFilter(this);
}

FirstLaunchWindow::~FirstLaunchWindow() {
  // Ends the token first, so a render still waiting in the executor does nothing; then no
  // published value can call back into the window.
  alive_.reset();
  subscriptions_.clear();
}

template <class T>
void FirstLaunchWindow::observe(base::Published<T>& published) {
  // The value itself is ignored, since render() reads everything from the model.
  subscriptions_.push_back(published.subscribe([this](const T&) { renderAfterThisPass(); }));
}

// A new code in between its invitation and its QR would show no code at
// all and build the content twice.
void FirstLaunchWindow::renderAfterThisPass() {
  // Three changes in one pass post one render, not three.
  if (renderPosted_) return;
  renderPosted_ = true;
  environment_.mainExecutor->post([this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.lock() && renderPosted_) render();
  });
}

void FirstLaunchWindow::render() {
  renderPosted_ = false;
  app::FirstLaunchSnapshot snapshot = app::makeFirstLaunchSnapshot(*model_);
  if (snapshot_ && *snapshot_ == snapshot) return;
  // The content stays, and so does its height, so nothing is reported on this path.
  if (snapshot_ && snapshot_->differsOnlyInCode(snapshot)) {
    content_->showCode(snapshot.pairing);
    snapshot_ = std::move(snapshot);
    return;
  }
  snapshot_ = std::move(snapshot);
  if (content_ != nullptr) {
    // A button of the old content may be in its click handler.
    column_->removeWidget(content_);
    // Hidden and detached now, because deleteLater() only deletes it once control is back in the
    // event loop.
    content_->hide();
    content_->setParent(nullptr);
    content_->deleteLater();
  }
  content_ = new FirstLaunchContent(*snapshot_, actions_, *environment_.opener, environment_.now, this);
  content_->setFixedWidth(kFirstLaunchWidth);
  column_->addWidget(content_);
  // A child added to a shown window stays hidden until shown itself.
  content_->show();
  const int height = fittingHeight();
  // Starts at 0, so the first positive height is reported; a new content of the same height is
  // not.
  if (height != reportedHeight_) {
    reportedHeight_ = height;
    if (onHeightChange_) onHeightChange_(height);
  }
}

int FirstLaunchWindow::fittingHeight() const {
  const QLayout* layout = content_->layout();
  if (layout->hasHeightForWidth()) return layout->totalHeightForWidth(kFirstLaunchWidth);
  return layout->totalSizeHint().height();
}

void FirstLaunchWindow::showEvent(QShowEvent* event) {
  // A window shown again can report its next close.
  closed_ = false;
  QWidget::showEvent(event);
}

bool FirstLaunchWindow::eventFilter(QObject* watched, QEvent* event) {
  // Only noted, not consumed: the event goes on to the application. Nothing sets the flag back.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) quitting_ = true;
  return QWidget::eventFilter(watched, event);
}

void FirstLaunchWindow::closeEvent(QCloseEvent* event) {
  event->accept();
  // Qt sends a close to an already hidden window too; only the first counts.
  if (closed_ || quitting_) return;
  // Set before the callback, so a close that arrives from inside it is not counted again.
  closed_ = true;
  if (onClose_) onClose_();
}

}  // namespace tandrel::ui
