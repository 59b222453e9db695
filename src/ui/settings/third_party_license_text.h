#pragma once

#include <QString>

#include <filesystem>

#include "ui/core/third_party_license_documents.h"

namespace tandrel::ui {

// The document's text, read again on every call; the fallback sentence when
// the file is missing, unreadable or not valid UTF-8.
QString loadThirdPartyLicenseText(const std::filesystem::path& licensesFolder,
                                  const ThirdPartyLicenseDocument& document);

}  // namespace tandrel::ui
