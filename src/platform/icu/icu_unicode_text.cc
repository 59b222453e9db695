/*
 * Offers ICU's text rules through the runtime's interface: one method composes text to
 * normalization form C, the other cuts it into user-perceived characters. Both work on a UTF-16
 * copy and return UTF-8, and both have a fallback when ICU cannot supply its service.
 */
#include "platform/icu/icu_unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

namespace tandrel::platform {
namespace {

class IcuUnicodeText final : public runtime::CompanionUnicodeText {
 public:
  std::string canonicalForm(std::string_view utf8) const override {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || nfc == nullptr) return std::string(utf8);
    icu::UnicodeString normalized =
        nfc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size()))),
                       status);
    if (U_FAILURE(status)) return std::string(utf8);
    std::string result;
    normalized.toUTF8String(result);
    return result;
  }

  std::vector<std::string> characters(std::string_view utf8) const override {
    std::vector<std::string> result;
    if (utf8.empty()) return result;
    // Break iterators are not shared between threads; each keeps its own.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = makeIterator();
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    // Without an iterator the whole text counts as one character, so nothing is lost.
    if (!iterator) {
      result.emplace_back(utf8);
      return result;
    }
    // The iterator outlives this call but only refers to the text, so it needs a new one before
    // each use.
    iterator->setText(text);
    std::int32_t start = iterator->first();
    // Each pair of neighbouring boundaries encloses one piece: "e", a combining accent and "x"
    // give the boundaries 0, 2 and 3, hence two pieces.
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next()) {
      std::string piece;
      text.tempSubStringBetween(start, end).toUTF8String(piece);
      result.push_back(std::move(piece));
    }
    return result;
  }

 private:
  static std::unique_ptr<icu::BreakIterator> makeIterator() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
    return iterator;
  }
};

}  // namespace

std::shared_ptr<runtime::CompanionUnicodeText> makeIcuUnicodeText() { return std::make_shared<IcuUnicodeText>(); }

}  // namespace tandrel::platform
