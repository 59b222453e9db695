/*
 * Opens a URL with the desktop's handler, parsing it strictly first; a malformed URL or a refused
 * open ends in an error log.
 */
#include "platform/qt/qt_url_opener.h"

#include <QDesktopServices>
#include <QUrl>

#include "base/log.h"

namespace tandrel::platform {
namespace {

constexpr base::Logger kLog("url-opener");

}  // namespace

void QtUrlOpener::open(const std::string& url) {
  const QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!address.isValid() || !QDesktopServices::openUrl(address)) kLog.error("Could not open " + base::printable(url));
}

}  // namespace tandrel::platform
