/*
 * Keeps a single date under one key, so each recorded start replaces the last; a failed write is
 * returned.
 */
#include "runtime/companion_stream_activity_store.h"

namespace tandrel::runtime {

base::Expected<void, base::UserDefaultsError> CompanionStreamActivityStore::recordStreamStarted(base::Date date) {
  return defaults_->setValue(key_, date);
}

std::optional<base::Date> CompanionStreamActivityStore::lastStreamStartedAt() const { return defaults_->date(key_); }

}  // namespace tandrel::runtime
