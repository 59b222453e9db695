#pragma once

#include <string>
#include <vector>

namespace tandrel::ui {

// One row of the licences sheet; its text is <licences folder>/<resource>.txt.
struct ThirdPartyLicenseDocument {
  std::string title;
  std::string resource;
  bool operator==(const ThirdPartyLicenseDocument&) const = default;
};

// The attributions first; the updater's licence last, only when asked for.
std::vector<ThirdPartyLicenseDocument> thirdPartyLicenseDocuments(bool includesUpdaterLicense);

inline constexpr const char* kThirdPartyLicensesTitle = "Third-party licenses";
inline constexpr const char* kLicenseUnavailableText = "License unavailable in this build.";

}  // namespace tandrel::ui
