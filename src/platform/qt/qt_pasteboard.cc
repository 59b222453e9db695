#include "platform/qt/qt_pasteboard.h"

#include <QByteArray>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QObject>
#include <QPointer>
#include <QString>

#include <string_view>
#include <utility>
#include <vector>

#include "base/expected_blocking.h"
#include "platform/x11_clipboard/clipboard_target_formats.h"

namespace tandrel::platform {
namespace {

using runtime::PasteboardType;

constexpr std::string_view kPng = "image/png";
constexpr std::string_view kUriList = "text/uri-list";
constexpr std::string_view kUtf8Text = "text/plain;charset=utf-8";
constexpr std::string_view kPlainText = "text/plain";

QString format(std::string_view name) { return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())); }

base::Bytes toBytes(const QByteArray& data) {
  const auto* begin = reinterpret_cast<const std::uint8_t*>(data.constData());
  return base::Bytes(begin, begin + data.size());
}

QByteArray toByteArray(base::ByteView value) {
  return QByteArray(reinterpret_cast<const char*>(value.data()), static_cast<qsizetype>(value.size()));
}

std::optional<base::Bytes> dataOf(const QMimeData& data, std::string_view name) {
  if (!data.hasFormat(format(name))) return std::nullopt;
  return toBytes(data.data(format(name)));
}

// Our own data: Qt holds it in this process and answers at once.
std::optional<base::Bytes> valueOf(const QMimeData& data, PasteboardType type) {
  switch (type) {
    case PasteboardType::png:
      return dataOf(data, kPng);
    case PasteboardType::rtf:
      for (std::string_view name : x11::targetsFor(PasteboardType::rtf)) {
        if (auto value = dataOf(data, name)) return value;
      }
      return std::nullopt;
    case PasteboardType::url:
      if (!data.hasFormat(format(kUriList))) return std::nullopt;
      return x11::firstUri(toBytes(data.data(format(kUriList))));
    case PasteboardType::string:
      if (auto value = dataOf(data, kUtf8Text)) return value;
      // UTF8_STRING, STRING and TEXT all reach Qt as text/plain. Not
      // hasText(), which also counts a URI list as text.
      if (!data.hasFormat(format(kPlainText))) return std::nullopt;
      return toBytes(data.text().toUtf8());
  }
  return std::nullopt;
}

std::shared_ptr<const runtime::PasteboardReading> readingOf(const QMimeData& data,
                                                             const std::vector<PasteboardType>& types) {
  auto reading = std::make_shared<runtime::PasteboardReading>();
  for (PasteboardType type : types) {
    auto value = valueOf(data, type);
    if (!value) continue;
    const std::size_t size = value->size();
    if (size > runtime::pasteboardReadLimit(type)) value->clear();
    reading->values[type] = runtime::PasteboardValue{std::move(*value), size};
  }
  return reading;
}

class QtPasteboard final : public runtime::Pasteboard {
 public:
  explicit QtPasteboard(std::unique_ptr<x11::ClipboardSelectionReader> reader)
      : clipboard_(QGuiApplication::clipboard()), reader_(std::move(reader)) {
    // Selections of other applications come as XFixes events, which Qt
    // turns into this signal while its event loop runs.
    QObject::connect(clipboard_, &QClipboard::dataChanged, &context_, [this] {
      if (!writing_) ++changeCount_;
    });
  }
  QtPasteboard(const QtPasteboard&) = delete;
  QtPasteboard& operator=(const QtPasteboard&) = delete;

  std::int64_t changeCount() override { return changeCount_; }

  void read(std::vector<PasteboardType> types, ReadCompletion completion) override {
    // Asking the server who holds the clipboard is a round trip.
    auto own = base::expectingBlocking([&] {
      const QMimeData* data = ownData();
      return data ? readingOf(*data, types) : nullptr;
    });
    if (own) {
      completion(std::move(own));
    } else if (reader_) {
      reader_->read(std::move(types), std::move(completion));
    } else {
      completion(std::make_shared<runtime::PasteboardReading>());
    }
  }

  void write(PasteboardType type, base::ByteView value) override {
    auto* data = new QMimeData;  // the clipboard takes it
    switch (type) {
      case PasteboardType::png:
        data->setData(format(kPng), toByteArray(value));
        break;
      case PasteboardType::rtf:
        data->setData(format(x11::targetsFor(PasteboardType::rtf).front()), toByteArray(value));
        break;
      case PasteboardType::url:
        data->setData(format(kUriList), toByteArray(value) + "\r\n");
        break;
      case PasteboardType::string:
        // Offered as UTF8_STRING, STRING and TEXT, and under its MIME name.
        data->setText(QString::fromUtf8(toByteArray(value)));
        data->setData(format(kUtf8Text), toByteArray(value));
        break;
    }
    // Qt signals its own change before setMimeData returns; it is counted
    // once, here, so the count read after a write stays put.
    writing_ = true;
    written_ = data;
    clipboard_->setMimeData(data, QClipboard::Clipboard);
    writing_ = false;
    ++changeCount_;
  }

 private:
  // What we wrote, while the server still names Qt the owner: mimeData()
  // asks the server, so an application that took the clipboard a moment
  // ago is read as the other owner it is, never through Qt's blocking calls.
  const QMimeData* ownData() const {
    if (written_.isNull() || !clipboard_->ownsClipboard()) return nullptr;
    const QMimeData* data = clipboard_->mimeData(QClipboard::Clipboard);
    return data == written_.data() ? data : nullptr;
  }

  QClipboard* clipboard_;  // owned by the QGuiApplication
  std::unique_ptr<x11::ClipboardSelectionReader> reader_;
  QPointer<QMimeData> written_;  // Qt deletes it when the clipboard moves on
  QObject context_;        // disconnects the signal when this goes
  std::int64_t changeCount_ = 0;
  bool writing_ = false;
};

}  // namespace

std::shared_ptr<runtime::Pasteboard> makeQtPasteboard(std::unique_ptr<x11::ClipboardSelectionReader> reader) {
  return std::make_shared<QtPasteboard>(std::move(reader));
}

}  // namespace tandrel::platform
