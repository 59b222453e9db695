/*
 * Lists the licence documents as title and resource name, in the order they are returned; no file
 * is read here.
 */
#include "ui/core/third_party_license_documents.h"

namespace tandrel::ui {

std::vector<ThirdPartyLicenseDocument> thirdPartyLicenseDocuments(bool includesUpdaterLicense) {
  // "—" is an em dash (U+2014).
  std::vector<ThirdPartyLicenseDocument> documents{
      {"Attributions", "Component-attributions"},
      {"nlohmann-json \u2014 MIT", "nlohmann-json-MIT"},
      {"OpenSSL", "OpenSSL-zlib"},
      {"Apache License 2.0", "Apache-2.0"},
      {"Asio \u2014 NOTICE", "Asio-NOTICE"},
      {"GNU Libgcrypt \u2014 NOTICE", "GNULibgcrypt-NOTICE"},
  };
  // Added after the fixed rows, so the list has six entries without it and seven with it.
  if (includesUpdaterLicense) documents.push_back({"libcurl and pugixml", "libcurl-and-pugixml"});
  return documents;
}

}  // namespace tandrel::ui
