#include "platform/qt/qt_gui_application.h"

#include <QApplication>
#include <QMetaObject>

#include <cstdlib>

#include "platform/x11/xcb_connection.h"

namespace tandrel::platform {

base::Expected<std::unique_ptr<QtGuiApplication>, std::string> QtGuiApplication::openX11(
    const std::string& programName) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return base::unexpected(std::string("DISPLAY is not set"));
  // Qt aborts the process when the display cannot be opened; ask first.
  if (auto probe = x11::XcbConnection::open(display); !probe) return base::unexpected(probe.error());
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  return std::unique_ptr<QtGuiApplication>(new QtGuiApplication({programName, "-platform", "xcb"}));
}

QtGuiApplication::QtGuiApplication(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {
  for (auto& argument : arguments_) argv_.push_back(argument.data());
  argv_.push_back(nullptr);
  argc_ = static_cast<int>(arguments_.size());
  // With shared memory Qt's backing store waits for a round trip to the
  // server before it paints where its last put went, and the expiry line
  // repaints one place every second; pixels sent over the socket need no
  // wait. Qt reads the switch while it connects, so it is not handed on to
  // the programs the app starts. Qt's own calls, which take the lock its
  // threads read the environment under: the constructor starts some.
  const bool chosen = qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM");
  if (!chosen) qputenv("QT_XCB_NO_MITSHM", "1");
  application_ = std::make_unique<QApplication>(argc_, argv_.data());
  if (!chosen) qunsetenv("QT_XCB_NO_MITSHM");
  // The companion keeps running without windows.
  QGuiApplication::setQuitOnLastWindowClosed(false);
}

QtGuiApplication::~QtGuiApplication() = default;

void QtGuiApplication::exec() { QGuiApplication::exec(); }

void QtGuiApplication::quit() {
  QMetaObject::invokeMethod(application_.get(), &QCoreApplication::quit, Qt::QueuedConnection);
}

}  // namespace tandrel::platform
