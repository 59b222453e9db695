/*
 * Checks the list of license documents without and with the updater: titles, resource names and
 * order.
 */
#include <gtest/gtest.h>

#include "ui/core/third_party_license_documents.h"

namespace tandrel::ui {
namespace {

TEST(ThirdPartyLicenseDocuments, SixRowsOrSevenWithTheUpdaterAttributionsFirst) {
  const auto six = thirdPartyLicenseDocuments(false);
  const auto seven = thirdPartyLicenseDocuments(true);
  // The sizes are asserted first because the lines below index into both lists.
  ASSERT_EQ(six.size(), 6u);
  ASSERT_EQ(seven.size(), 7u);
  EXPECT_EQ(six.front(), (ThirdPartyLicenseDocument{"Attributions", "Component-attributions"}));
  EXPECT_EQ(six[3], (ThirdPartyLicenseDocument{"Apache License 2.0", "Apache-2.0"}));
  EXPECT_EQ(six[1].title, "nlohmann-json \xE2\x80\x94 MIT");
  EXPECT_EQ(six[4].title, "Asio \xE2\x80\x94 NOTICE");
  EXPECT_EQ(six[5].title, "GNU Libgcrypt \xE2\x80\x94 NOTICE");
  EXPECT_EQ(seven.back(), (ThirdPartyLicenseDocument{"libcurl and pugixml", "libcurl-and-pugixml"}));
  // The updater's entry may only be added at the end, so the first six rows stay the same, in the
  // same order.
  for (std::size_t i = 0; i < six.size(); ++i) EXPECT_EQ(six[i], seven[i]);
}

}  // namespace
}  // namespace tandrel::ui
