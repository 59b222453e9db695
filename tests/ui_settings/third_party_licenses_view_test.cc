// The licences sheet: its rows, strict reading of the texts, and "Done"
// from either page, on the shared Xvfb.

#include <QApplication>
#include <QFontInfo>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/test_environment.h"
#include "support/xvfb_server.h"
#include "ui/settings/third_party_license_text.h"
#include "ui/settings/third_party_licenses_view.h"
#include "ui/ui_test_fixture.h"
#include "ui_rig/shown_widget.h"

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

// Each row is padded as the card rows are and ends in a chevron: nothing is
// drawn in the 12 px before the title, the title is drawn after it, and the
// chevron's pixels sit at the trailing edge of every row.
TEST_F(LicensesTest, RowsArePaddedAndEachEndsInAChevron) {
  ui::ThirdPartyLicensesView view(folder_.path(), true);
  ASSERT_TRUE(showOnScreen(view));
  QListWidget* list = view.list();
  QApplication::processEvents();
  const QImage shown = grabImage(*list->viewport());
  ASSERT_FALSE(shown.isNull());
  const QColor background = list->viewport()->palette().color(QPalette::Base);
  const auto inks = [&](const QRect& area) {
    int count = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        if (QColor(shown.pixel(x, y)) != background) ++count;
    return count;
  };
  for (int row = 0; row < list->count(); ++row) {
    SCOPED_TRACE(list->item(row)->text().toStdString());
    const QRect rect = list->visualItemRect(list->item(row));
    EXPECT_GE(rect.height(), 40);
    EXPECT_EQ(inks(QRect(rect.left(), rect.top(), 12, rect.height())), 0) << "the leading padding";
    EXPECT_GT(inks(QRect(rect.left() + 12, rect.top(), rect.width() / 2, rect.height())), 0) << "the title";
    EXPECT_GT(inks(QRect(rect.right() - 24, rect.top(), 12, rect.height())), 10) << "the chevron";
    EXPECT_EQ(inks(QRect(rect.right() - 11, rect.top(), 12, rect.height())), 0) << "the trailing padding";
  }
}

// The detail draws the texts at the footnote size, 10 px monospaced, in a
// scroll view as wide as the sheet: a line of up to 80 columns stays one
// line, and a longer one wraps only where a blank is (or inside a word that
// is longer than a line by itself); nothing scrolls sideways.
TEST_F(LicensesTest, DetailKeepsEightyColumnsOnALineAndWrapsLongerOnesAtBlanks) {
  const std::filesystem::path built = TANDREL_BUILT_LICENSES_FOLDER;
  ui::ThirdPartyLicensesView view(built, true);
  ASSERT_TRUE(showOnScreen(view));
  QPlainTextEdit* text = view.detailText();
  EXPECT_EQ(text->font().pixelSize(), 10);
  EXPECT_TRUE(QFontInfo(text->font()).fixedPitch());
  const auto documents = ui::thirdPartyLicenseDocuments(true);
  int longer = 0;
  for (int row = 0; row < static_cast<int>(documents.size()); ++row) {
    SCOPED_TRACE(documents[static_cast<std::size_t>(row)].resource);
    view.showDocument(row);
    QApplication::processEvents();
    EXPECT_GE(text->width(), view.width() - 1) << "the scroll view spans the sheet";
    EXPECT_FALSE(text->horizontalScrollBar()->isVisible());
    for (QTextBlock block = text->document()->begin(); block.isValid(); block = block.next()) {
      const QString line = block.text();
      // The view lays out only what it shows; asking for a block's extent
      // lays it out.
      text->document()->documentLayout()->blockBoundingRect(block);
      const QTextLayout* layout = block.layout();
      ASSERT_NE(layout, nullptr);
      if (line.size() <= 80) {
        EXPECT_EQ(layout->lineCount(), 1) << line.toStdString();
        continue;
      }
      ++longer;
      for (int i = 0; i + 1 < layout->lineCount(); ++i) {
        const QTextLine piece = layout->lineAt(i);
        const QString shown = line.mid(piece.textStart(), piece.textLength());
        const QChar last = shown.isEmpty() ? QChar() : shown.back();
        const bool atABreak = last == QLatin1Char(' ') || last == QLatin1Char('-') || last == QLatin1Char('/');
        EXPECT_TRUE(atABreak || !shown.trimmed().contains(QLatin1Char(' ')))
            << "cut inside a word: " << line.toStdString();
      }
    }
  }
  EXPECT_GT(longer, 0) << "some built lines are longer than 80 columns";
}

// The app's own document is a table: a row broken over two lines would
// scatter its columns.
TEST_F(LicensesTest, TheAttributionsTableShowsEveryLineUnbroken) {
  ui::ThirdPartyLicensesView view(TANDREL_BUILT_LICENSES_FOLDER, true);
  ASSERT_TRUE(showOnScreen(view));
  view.showDocument(0);
  QApplication::processEvents();
  QTextDocument* document = view.detailText()->document();
  ASSERT_TRUE(document->toPlainText().contains(QStringLiteral("Used for")));
  for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
    document->documentLayout()->blockBoundingRect(block);
    EXPECT_EQ(block.layout()->lineCount(), 1) << block.text().toStdString();
  }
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

TEST_F(LicensesTest, EachBuiltTextIsStoredOnceWhateverItsNames) {
  // A document that is a package's copyright file is a link to it: the
  // sheet's name and the package's both hold.
  const std::filesystem::path built = TANDREL_BUILT_LICENSES_FOLDER;
  std::map<std::string, std::string> stored;  // text -> the file holding it
  for (const auto& entry : std::filesystem::directory_iterator(built)) {
    if (entry.is_symlink()) {
      EXPECT_TRUE(std::filesystem::is_regular_file(entry.path())) << entry.path() << " links to nothing";
      EXPECT_EQ(std::filesystem::read_symlink(entry.path()).parent_path(), "") << "a link within the folder";
      continue;
    }
    const std::string text = readFile(entry.path());
    const auto [held, fresh] = stored.emplace(text, entry.path().filename().string());
    EXPECT_TRUE(fresh) << entry.path().filename() << " repeats " << held->second;
  }
  const std::pair<const char*, const char*> links[] = {{"Asio-NOTICE", "libasio-dev"},
                                                       {"GNULibgcrypt-NOTICE", "libgcrypt20"},
                                                       {"OpenSSL-zlib", "libssl3"},
                                                       {"nlohmann-json-MIT", "nlohmann-json3-dev"}};
  for (const auto& [resource, package] : links) {
    EXPECT_EQ(std::filesystem::read_symlink(built / (std::string(resource) + ".txt")),
              std::string(package) + ".txt");
  }
}

}  // namespace
}  // namespace tandrel::testing
