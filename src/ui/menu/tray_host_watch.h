#pragma once

#include <QAbstractNativeEventFilter>

#include <cstdint>
#include <functional>
#include <vector>

struct xcb_connection_t;

namespace tandrel::ui {

// Hears when a system tray host takes an X tray selection
// (_NET_SYSTEM_TRAY_S<screen>), on Qt's own connection: XFixes reports each
// new owner as an event, so nothing is asked of the server while no host
// runs. Does nothing off X.
class TrayHostWatch final : public QAbstractNativeEventFilter {
 public:
  explicit TrayHostWatch(std::function<void()> ownerChanged);
  ~TrayHostWatch() override;
  TrayHostWatch(const TrayHostWatch&) = delete;
  TrayHostWatch& operator=(const TrayHostWatch&) = delete;

  bool watching() const { return connection_ != nullptr; }

  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

 private:
  std::function<void()> ownerChanged_;
  struct Tray {
    std::uint32_t root;
    std::uint32_t selection;
  };
  xcb_connection_t* connection_ = nullptr;
  std::vector<Tray> trays_;
  std::uint8_t notifyEvent_ = 0;
};

}  // namespace tandrel::ui
