#include "platform/icu/localized_standard_order.h"

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/stringpiece.h>

#include <cstring>
#include <memory>

namespace tandrel::platform {

namespace {

std::unique_ptr<icu::Collator> makeCollator() {
  icu::Locale locale = icu::Locale::getDefault();
  // The C locale maps to en_US_POSIX, whose collation is code-point order;
  // that is not what a person expects of a list of names.
  if (std::strcmp(locale.getVariant(), "POSIX") == 0) locale = icu::Locale::getRoot();
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
  if (U_FAILURE(status) || !collator) {
    status = U_ZERO_ERROR;
    collator.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return nullptr;
  }
  collator->setStrength(icu::Collator::SECONDARY);
  status = U_ZERO_ERROR;
  collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
  return collator;
}

}  // namespace

bool localizedStandardLess(std::string_view a, std::string_view b) {
  // Collators are not shared between threads; each thread keeps its own.
  thread_local std::unique_ptr<icu::Collator> collator = makeCollator();
  if (!collator) return a < b;
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result = collator->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                                                  icu::StringPiece(b.data(), static_cast<int32_t>(b.size())),
                                                  status);
  if (U_FAILURE(status)) return a < b;
  return result == UCOL_LESS;
}

}  // namespace tandrel::platform
