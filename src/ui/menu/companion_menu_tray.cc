/*
 * Moves one content widget between two holders, a reusable popup and a window made on demand, and
 * reports when it appears or goes away. start() shows the icon if there is a tray, and otherwise
 * opens the window and watches for a tray host until a timer ends the watch. Both holders send
 * their events through eventFilter(), which keeps contentShown_ and takes the content back when
 * the window closes. The content belongs to its current holder, so it has to leave the window
 * before that is deleted.
 */
#include "ui/menu/companion_menu_tray.h"

#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QVBoxLayout>
#include <QWidget>

#include "ui/menu/companion_menu_content.h"
#include "ui/menu/companion_menu_popup.h"
#include "ui/menu/companion_menu_popup_placement.h"
#include "ui/menu/companion_tray_icon.h"
#include "ui/menu/tray_host_watch.h"

namespace tandrel::ui {
namespace {

const QString kTitle = QStringLiteral("Tandrel Companion");
// The press outside that closes the popup also activates the icon; that
// activation must not reopen it.
constexpr qint64 kSamePressMs = 300;

// SetFixedSize ties the holder to its layout's size hint, so it grows and shrinks with the
// content.
QWidget* asHolder(QWidget* holder) {
  auto* layout = new QVBoxLayout(holder);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSizeConstraint(QLayout::SetFixedSize);
  return holder;
}

}  // namespace

CompanionMenuTray::CompanionMenuTray(CompanionMenuContent* content, std::function<void(bool)> shownChanged,
                                     Options options)
    : content_(content),
      shownChanged_(std::move(shownChanged)),
      options_(std::move(options)),
      popup_(asHolder(new CompanionMenuPopup)) {
  if (!options_.isTrayAvailable) options_.isTrayAvailable = [] { return QSystemTrayIcon::isSystemTrayAvailable(); };
  popup_->setWindowTitle(kTitle);
  popup_->installEventFilter(this);
  placeContentIn(*popup_);
  watchEnd_.setSingleShot(true);
  watchEnd_.setInterval(options_.watchMs);
  QObject::connect(&watchEnd_, &QTimer::timeout, this, [this] { trayWatch_.reset(); });
}

// The filters go first, so hiding or deleting a holder can't call back into a tray that is being
// destroyed. The content is deleted with whichever holder has it.
CompanionMenuTray::~CompanionMenuTray() {
  if (window_) {
    window_->removeEventFilter(this);
    delete window_;
  }
  popup_->removeEventFilter(this);
}

void CompanionMenuTray::start() {
  // Watching before asking: a host that starts in between is not missed.
  trayWatch_ = std::make_unique<TrayHostWatch>([this] {
    // After Qt has seen the same event.
    QMetaObject::invokeMethod(this, [this] { recheckTray(); }, Qt::QueuedConnection);
  });
  if (options_.isTrayAvailable()) {
    trayWatch_.reset();
    showIcon();
    return;
  }
  showWindow(/*takeFocus=*/false);
  watchEnd_.start();
}

// Runs from a queued call, so resetting trayWatch_ doesn't destroy the watch inside its own
// callback. A call that arrives after the timeout or an earlier success finds trayWatch_ null and
// does nothing.
void CompanionMenuTray::recheckTray() {
  if (!trayWatch_ || !options_.isTrayAvailable()) return;
  trayWatch_.reset();
  watchEnd_.stop();
  showIcon();  // an open window stays until closed
}

void CompanionMenuTray::showIcon() {
  if (icon_) return;
  icon_ = new QSystemTrayIcon(companionTrayIcon(), this);
  icon_->setToolTip(kTitle);
  QObject::connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason) {
    togglePopup();
  });
  icon_->show();
}

void CompanionMenuTray::placeContentIn(QWidget& holder) {
  if (content_->parentWidget() == &holder) return;
  content_->setParent(&holder);
  holder.layout()->addWidget(content_);
  // QWidget::setParent() hides the widget, so it must be shown again explicitly.
  content_->show();
}

void CompanionMenuTray::fitPopup() {
  const QSize size(CompanionMenuContent::kWidth, content_->heightForWidth(CompanionMenuContent::kWidth));
  const QRect geometry = icon_ ? icon_->geometry() : QRect();
  // Asking for the pointer is a round trip to the X server; only an icon
  // without geometry needs it.
  const QPoint pointer = geometry.isValid() ? geometry.center() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(pointer);
  if (!screen) screen = QGuiApplication::primaryScreen();
  // With no screen at all, the area is the popup's own size at the origin, and the placement comes
  // out as (0, 0).
  const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), size);
  popup_->move(menuPopupPosition(geometry, pointer, size, available));
}

void CompanionMenuTray::togglePopup() {
  if (popup_->isVisible()) {
    hidePopup();
    return;
  }
  // An outside press hides the popup, and an activation 80 ms later is ignored; one after 400 ms
  // opens it. Before the first hide the timer is invalid, so the first activation goes through.
  if (popupHiddenAt_.isValid() && popupHiddenAt_.elapsed() < kSamePressMs) return;
  openPopup();
}

// Closing the window runs eventFilter() at once, which returns the content to the popup and clears
// window_. Size and position are settled before show(), so the popup doesn't appear in one place
// and jump to another.
void CompanionMenuTray::openPopup() {
  if (window_) window_->close();
  placeContentIn(*popup_);
  content_->adjustSize();
  fitPopup();
  popup_->show();
  popup_->activateWindow();
}

void CompanionMenuTray::hidePopup() { popup_->hide(); }

void CompanionMenuTray::showMenu() {
  if (window_ || !icon_) {
    showWindow();
  } else if (!popup_->isVisible()) {
    openPopup();
  }
}

void CompanionMenuTray::showWindow(bool takeFocus) {
  if (!window_) {
    // Hiding the popup first reports false through eventFilter(), so the window's Show then counts
    // as a new appearance.
    popup_->hide();
    window_ = asHolder(new QWidget(nullptr, Qt::Window));
    window_->setAttribute(Qt::WA_DeleteOnClose);
    window_->setWindowTitle(kTitle);
    window_->installEventFilter(this);
    placeContentIn(*window_);
  }
  // Set on each call, because a window that start() opened quietly may later be asked to take the
  // focus.
  window_->setAttribute(Qt::WA_ShowWithoutActivating, !takeFocus);
  window_->show();
  window_->raise();
  if (takeFocus) window_->activateWindow();
}

bool CompanionMenuTray::eventFilter(QObject* watched, QEvent* event) {
  const bool isPopup = watched == popup_.get();
  const bool isWindow = window_ && watched == window_;
  if (isPopup || isWindow) {
    // Both holders share contentShown_, so `shownChanged_` hears changes only and never the same
    // value twice in a row.
    if (event->type() == QEvent::Show && !contentShown_) {
      contentShown_ = true;
      if (shownChanged_) shownChanged_(true);
    } else if (event->type() == QEvent::Hide && contentShown_) {
      if (isPopup) popupHiddenAt_.start();
      contentShown_ = false;
      if (shownChanged_) shownChanged_(false);
    }
    if (isWindow && event->type() == QEvent::Close) {
      // The content goes back to the popup before the window is deleted.
      window_->removeEventFilter(this);
      // Close arrives before Hide, and with the filter removed that Hide won't be seen, so the
      // disappearance is reported here.
      if (contentShown_) {
        contentShown_ = false;
        if (shownChanged_) shownChanged_(false);
      }
      placeContentIn(*popup_);
      // The window deletes itself after closing; clearing the pointer makes the next showWindow()
      // create a new one.
      window_ = nullptr;
    }
  }
  return QObject::eventFilter(watched, event);
}

}  // namespace tandrel::ui
