#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <functional>
#include <memory>

class QSystemTrayIcon;
class QWidget;

namespace tandrel::ui {

class CompanionMenuContent;
class TrayHostWatch;

// The tray icon and the window it opens: every activation toggles a
// frameless popup holding the content under the icon. Without a tray host
// the content opens as an ordinary window, and for a minute a host taking
// the tray is watched for, since one often starts after us.
class CompanionMenuTray : public QObject {
 public:
  struct Options {
    std::function<bool()> isTrayAvailable;  // default: QSystemTrayIcon's answer
    int watchMs = 60'000;
  };

  // Takes the content; `shownChanged` hears when it appears or goes away.
  CompanionMenuTray(CompanionMenuContent* content, std::function<void(bool shown)> shownChanged, Options options);
  ~CompanionMenuTray() override;

  void start();
  void togglePopup();
  void hidePopup();
  // The content in the ordinary window, raised; with `takeFocus` also
  // activated. The window opened at launch leaves the focus where it is:
  // a device's typing goes to the focused window.
  void showWindow(bool takeFocus = true);
  // Brings the content forward (a second copy's request): the popup under
  // the icon, or the window when there is no icon or the window is open.
  void showMenu();

  QSystemTrayIcon* icon() const { return icon_; }
  QWidget& popup() const { return *popup_; }
  QWidget* window() const { return window_; }
  bool watchingForTrayHost() const { return trayWatch_ != nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void showIcon();
  void recheckTray();
  void openPopup();
  void placeContentIn(QWidget& holder);
  void fitPopup();

  CompanionMenuContent* content_;
  std::function<void(bool)> shownChanged_;
  Options options_;
  std::unique_ptr<QWidget> popup_;
  QWidget* window_ = nullptr;  // owned by itself, deleted on close
  QSystemTrayIcon* icon_ = nullptr;
  std::unique_ptr<TrayHostWatch> trayWatch_;
  QTimer watchEnd_;
  QElapsedTimer popupHiddenAt_;
  bool contentShown_ = false;
};

}  // namespace tandrel::ui
