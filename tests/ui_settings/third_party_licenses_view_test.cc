// The licences sheet: its rows, strict reading of the texts, and "Done"
// from either page, on the shared Xvfb.

#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui/settings/third_party_license_text.h"
#include "ui/settings/third_party_licenses_view.h"
#include "ui/ui_test_fixture.h"

namespace tandrel::testing {
namespace {

const QString kUnavailable = QString::fromUtf8("License unavailable in this build.");

class LicensesTest : public UiTest {
 protected:
  void write(const std::string& resource, const std::string& bytes) {
    std::ofstream(folder_.path() / (resource + ".txt"), std::ios::binary) << bytes;
  }
  QPushButton* doneOn(int page, ui::ThirdPartyLicensesView& view) {
    for (auto* button : view.pages()->widget(page)->findChildren<QPushButton*>()) {
      if (button->text() == QStringLiteral("Done")) return button;
    }
    return nullptr;
  }
  TempDir folder_;
};

TEST_F(LicensesTest, TextsAreReadStrictlyAndAgainOnEveryShowing) {
  const ui::ThirdPartyLicenseDocument apache{"Apache License 2.0", "Apache-2.0"};
  EXPECT_EQ(ui::loadThirdPartyLicenseText(folder_.path(), apache), kUnavailable) << "missing";
  write("Apache-2.0", "caf\xC3\xA9 \xE2\x80\x94 ok\n");
  EXPECT_EQ(ui::loadThirdPartyLicenseText(folder_.path(), apache), QString::fromUtf8("caf\xC3\xA9 \xE2\x80\x94 ok\n"));
  for (const std::string bad : {"caf\xE9", "\xC3\x28", "truncated \xE2\x80", "\xED\xA0\x80 surrogate"}) {
    SCOPED_TRACE(bad);
    write("Apache-2.0", bad);
    EXPECT_EQ(ui::loadThirdPartyLicenseText(folder_.path(), apache), kUnavailable);
  }
}

TEST_F(LicensesTest, SheetListsItsRowsAndDoneClosesFromBothPages) {
  write("Component-attributions", "Everything we use.\n");
  write("Asio-NOTICE", "\xFF\xFE not UTF-8");
  ui::ThirdPartyLicensesView view(folder_.path(), true);
  view.show();
  EXPECT_EQ(view.size(), QSize(530, 370));
  EXPECT_EQ(view.windowModality(), Qt::WindowModal);
  EXPECT_EQ(view.windowTitle(), QStringLiteral("Third-party licenses"));
  auto* list = view.findChild<QListWidget*>(QStringLiteral("settings.thirdPartyLicenses.list"));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 7);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("Attributions"));
  EXPECT_EQ(list->item(3)->text(), QStringLiteral("Apache License 2.0"));
  EXPECT_EQ(list->item(6)->text(), QStringLiteral("libcurl and pugixml"));

  view.showDocument(0);
  EXPECT_EQ(view.pages()->currentIndex(), 1);
  EXPECT_EQ(view.detailText()->toPlainText(), QStringLiteral("Everything we use.\n"));
  EXPECT_TRUE(view.detailText()->isReadOnly());
  view.showList();
  view.showDocument(4);
  EXPECT_EQ(view.detailText()->toPlainText(), kUnavailable);
  // The file is read again when the page shows again.
  write("Asio-NOTICE", "Asio's notice\n");
  view.showList();
  view.showDocument(4);
  EXPECT_EQ(view.detailText()->toPlainText(), QStringLiteral("Asio's notice\n"));

  ASSERT_NE(doneOn(1, view), nullptr);
  doneOn(1, view)->click();
  EXPECT_FALSE(view.isVisible()) << "Done on a detail";
  EXPECT_EQ(view.pages()->currentIndex(), 0) << "the next opening starts on the list";
  view.show();
  ASSERT_NE(doneOn(0, view), nullptr);
  doneOn(0, view)->click();
  EXPECT_FALSE(view.isVisible()) << "Done on the list";

  ui::ThirdPartyLicensesView six(folder_.path(), false);
  EXPECT_EQ(six.findChild<QListWidget*>(QStringLiteral("settings.thirdPartyLicenses.list"))->count(), 6);
}

TEST_F(LicensesTest, TheBuiltTextsAreTheComponentsOwn) {
  // Copied from the Debian copyright files at build time.
  const std::filesystem::path built = TANDREL_BUILT_LICENSES_FOLDER;
  for (const auto& document : ui::thirdPartyLicenseDocuments(true)) {
    SCOPED_TRACE(document.resource);
    const QString text = ui::loadThirdPartyLicenseText(built, document);
    EXPECT_NE(text, kUnavailable);
    EXPECT_GT(text.size(), 200);
  }
  EXPECT_TRUE(ui::loadThirdPartyLicenseText(built, {"Apache License 2.0", "Apache-2.0"})
                  .contains(QStringLiteral("Apache License\n                           Version 2.0, January 2004")));
}

}  // namespace
}  // namespace tandrel::testing
