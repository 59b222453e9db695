/*
 * Reads a licence file as raw bytes and decodes them strictly; a failure at any step falls through
 * to the one fallback text at the end.
 */
#include "ui/settings/third_party_license_text.h"

#include <QFile>
#include <QStringDecoder>

namespace tandrel::ui {

QString loadThirdPartyLicenseText(const std::filesystem::path& licensesFolder,
                                  const ThirdPartyLicenseDocument& document) {
  const auto path = licensesFolder / (document.resource + ".txt");
  QFile file(QString::fromStdString(path.string()));
  if (file.open(QIODevice::ReadOnly)) {
    const QByteArray bytes = file.readAll();
    // readAll() returns what it has even when reading fails, so the bytes alone do not show an
    // error.
    if (file.error() == QFileDevice::NoError) {
      // Strict: fromUtf8 would replace bad bytes instead of failing.
      QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
      QString text = decoder(bytes);
      if (!decoder.hasError()) return text;
    }
  }
  return QString::fromUtf8(kLicenseUnavailableText);
}

}  // namespace tandrel::ui
