/*
 * Builds a dialog of two stacked pages, the list and one document's text, which both live as long
 * as the dialog. Clicking or activating a row passes its number to showDocument(), which uses it
 * as the index into documents_, loads the text at that moment and turns the page. The back button
 * and the end of the dialog both lead to showList(). The list's items are hidden and shown along
 * with the dialog itself.
 */
#include "ui/settings/third_party_licenses_view.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyle>
#include <QTextDocument>
#include <QVBoxLayout>

#include "ui/companion_navigation_row_delegate.h"
#include "ui/companion_theme.h"
#include "ui/core/companion_text_style.h"
#include "ui/settings/third_party_license_text.h"

namespace tandrel::ui {

namespace {

// The footnote size: at 10 px the Debian copyright texts' lines of up to 80
// columns fit the sheet's width beside the scroll bar, so only longer lines
// wrap.
constexpr int kFootnotePixelSize = 10;
constexpr int kTextPadding = 12;

QPushButton* makeDoneButton(QDialog* dialog) {
  auto* done = new QPushButton(QStringLiteral("Done"));
  // Without this, Enter on a list row, which opens its document, could also press "Done" and close
  // the sheet.
  done->setAutoDefault(false);
  QObject::connect(done, &QPushButton::clicked, dialog, &QDialog::accept);
  return done;
}

QLabel* makeTitle(const QString& text) {
  auto* title = new QLabel(text);
  title->setFont(CompanionTheme::font(CompanionTextStyle::headline));
  return title;
}

}  // namespace

ThirdPartyLicensesView::ThirdPartyLicensesView(std::filesystem::path licensesFolder, bool includesUpdaterLicense,
                                               QWidget* parent)
    : QDialog(parent),
      licensesFolder_(std::move(licensesFolder)),
      documents_(thirdPartyLicenseDocuments(includesUpdaterLicense)) {
  setWindowTitle(QString::fromUtf8(kThirdPartyLicensesTitle));
  setWindowModality(Qt::WindowModal);
  setFixedSize(530, 370);
  pages_ = new QStackedWidget(this);
  // showList() and showDocument() turn pages by index, so the list must be added first (0) and the
  // detail page second (1). makeListPage() already reads documents_, which the initialiser list
  // has filled by now.
  pages_->addWidget(makeListPage());
  pages_->addWidget(makeDetailPage());
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(pages_);
  // Each opening starts on the list.
  connect(this, &QDialog::finished, this, [this] { showList(); });
}

QWidget* ThirdPartyLicensesView::makeListPage() {
  auto* page = new QWidget;
  auto* header = new QHBoxLayout;
  header->addWidget(makeTitle(QString::fromUtf8(kThirdPartyLicensesTitle)));
  header->addStretch();
  header->addWidget(makeDoneButton(this));
  list_ = new QListWidget;
  list_->setObjectName(QStringLiteral("settings.thirdPartyLicenses.list"));
  list_->setAccessibleName(QString::fromUtf8(kThirdPartyLicensesTitle));
  list_->setFont(CompanionTheme::font(CompanionTextStyle::body));
  // A view does not take ownership of its delegate; as its parent, the list deletes it.
  list_->setItemDelegate(new CompanionNavigationRowDelegate(list_));
  // Added in the order of documents_, without sorting, so a row number is also a document's index.
  for (const auto& document : documents_) list_->addItem(QString::fromStdString(document.title));
  // Activation covers Enter and, depending on the style, a single or double click; the click
  // signal below makes one click enough in each style. Where one click sends both, the second call
  // shows the same document again.
  connect(list_, &QListWidget::itemActivated, this, [this](QListWidgetItem* item) { showDocument(list_->row(item)); });
  connect(list_, &QListWidget::itemClicked, this, [this](QListWidgetItem* item) { showDocument(list_->row(item)); });
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(16, 12, 16, 16);
  layout->addLayout(header);
  layout->addWidget(list_);
  return page;
}

QWidget* ThirdPartyLicensesView::makeDetailPage() {
  auto* page = new QWidget;
  auto* back = new QPushButton(style()->standardIcon(QStyle::SP_ArrowBack), QString::fromUtf8(kThirdPartyLicensesTitle));
  back->setFlat(true);
  back->setAutoDefault(false);
  connect(back, &QPushButton::clicked, this, &ThirdPartyLicensesView::showList);
  detailTitle_ = makeTitle({});
  auto* header = new QHBoxLayout;
  header->addWidget(back);
  header->addStretch();
  header->addWidget(detailTitle_);
  header->addStretch();
  header->addWidget(makeDoneButton(this));
  detailText_ = new QPlainTextEdit;
  detailText_->setReadOnly(true);
  // Must follow setReadOnly(true), which sets the flags itself and would drop selection by
  // keyboard.
  detailText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  // An ever-present bar keeps the line width the same for short and long documents. None is needed
  // below, as lines wrap.
  detailText_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  detailText_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Word boundaries first; only a word longer than a line breaks inside.
  detailText_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // The scroll view takes the sheet's full width; the text keeps its padding.
  detailText_->setFrameShape(QFrame::NoFrame);
  // The margin belongs to the document, so it scrolls with the text and leaves the scroll bar at
  // the sheet's edge.
  detailText_->document()->setDocumentMargin(kTextPadding);
  QFont font(QString::fromUtf8(kMonospacedFamily));
  font.setPixelSize(kFootnotePixelSize);
  // Where the named family is not installed, the hint asks for another fixed-width font, which
  // keeps columns aligned.
  font.setStyleHint(QFont::Monospace);
  detailText_->setFont(font);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 12, 0, 0);
  header->setContentsMargins(16, 0, 16, 0);
  layout->addLayout(header);
  layout->addWidget(detailText_);
  return page;
}

void ThirdPartyLicensesView::showDocument(int row) {
  // Keeps the index below in range; list_->row() gives -1 for an item the list does not hold.
  if (row < 0 || row >= static_cast<int>(documents_.size())) return;
  const auto& document = documents_[static_cast<std::size_t>(row)];
  // Title and text are replaced before the page turns, so the previous document is not seen.
  detailTitle_->setText(QString::fromStdString(document.title));
  detailText_->setPlainText(loadThirdPartyLicenseText(licensesFolder_, document));
  pages_->setCurrentIndex(1);
}

void ThirdPartyLicensesView::showList() { pages_->setCurrentIndex(0); }

// A list's rows tell screen readers they show as long as they lie inside the
// list, whether or not the list is on screen: while the sheet is closed they
// are hidden.
void ThirdPartyLicensesView::showEvent(QShowEvent* event) {
  // The rows are back before the base class handles the showing; hideEvent() goes in the opposite
  // order and hides them last.
  for (int row = 0; row < list_->count(); ++row) list_->item(row)->setHidden(false);
  QDialog::showEvent(event);
}

void ThirdPartyLicensesView::hideEvent(QHideEvent* event) {
  QDialog::hideEvent(event);
  // Hidden items stay in the list and keep their row numbers, so they still match documents_ at
  // the next opening.
  for (int row = 0; row < list_->count(); ++row) list_->item(row)->setHidden(true);
}

}  // namespace tandrel::ui
