#pragma once

#include <functional>

namespace tandrel::ui {

// The tray window's nine user actions; each runs on the main thread.
struct CompanionMenuActions {
  std::function<void(bool)> setListenerEnabled;
  std::function<void(bool)> setOpenAtLogin;
  std::function<void()> openLoginItemsSettings;
  std::function<void()> requestScreenRecording;
  std::function<void()> requestAccessibility;
  std::function<void()> beginPairing;
  std::function<void()> stopLocalTest;
  std::function<void()> checkForUpdates;
  std::function<void()> quit;
};

}  // namespace tandrel::ui
