#pragma once

#include <QDialog>

#include <filesystem>
#include <vector>

#include "ui/core/third_party_license_documents.h"

class QLabel;
class QListWidget;
class QPlainTextEdit;
class QStackedWidget;

namespace tandrel::ui {

// The licences sheet: a window-modal dialog whose list opens each
// document's text; "Done" closes it from either page.
class ThirdPartyLicensesView : public QDialog {
 public:
  ThirdPartyLicensesView(std::filesystem::path licensesFolder, bool includesUpdaterLicense,
                         QWidget* parent = nullptr);

  QListWidget* list() const { return list_; }
  QStackedWidget* pages() const { return pages_; }
  QPlainTextEdit* detailText() const { return detailText_; }
  // Shows a document's page, its text read from disk again.
  void showDocument(int row);
  void showList();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  QWidget* makeListPage();
  QWidget* makeDetailPage();

  std::filesystem::path licensesFolder_;
  std::vector<ThirdPartyLicenseDocument> documents_;
  QStackedWidget* pages_ = nullptr;
  QListWidget* list_ = nullptr;
  QLabel* detailTitle_ = nullptr;
  QPlainTextEdit* detailText_ = nullptr;
};

}  // namespace tandrel::ui
