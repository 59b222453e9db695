#include "network/pairing_metadata_store.h"

#include <string>

#include "base/log.h"

namespace tandrel::network {

namespace {

constexpr base::Logger kLog("pairing");
constexpr int kMaximumKeptCopies = 10;

}  // namespace

std::vector<PairedClient> UserDefaultsPairingMetadataStore::load() const {
  auto value = defaults_->value(key_);
  if (!value) return {};
  if (const auto* data = std::get_if<base::Bytes>(&*value)) {
    if (auto clients = base::decodeJson<std::vector<PairedClient>>(base::asText(*data))) {
      return std::move(clients).value();
    }
  }
  if (unreadable_ == UnreadableList::keepCopy) {
    keepUnreadableValue(*value);
  } else {
    kLog.error("The paired-device list \"" + key_ + "\" could not be read.");
  }
  return {};
}

// The next save replaces the unreadable value, so a copy is kept first under
// a key of its own; a copy already kept is never overwritten.
void UserDefaultsPairingMetadataStore::keepUnreadableValue(const base::DefaultsValue& value) const {
  for (int copy = 1; copy <= kMaximumKeptCopies; ++copy) {
    const std::string asideKey = unreadableCopyKey(key_, copy);
    auto existing = defaults_->value(asideKey);
    if (existing && *existing != value) continue;
    if (!existing) {
      if (auto kept = defaults_->setValue(asideKey, value); !kept) break;
    }
    kLog.error("The paired-device list \"" + key_ + "\" could not be read; it is kept as \"" + asideKey +
               "\". Devices paired before are refused until they pair again, or until the kept list is put back "
               "under \"" + key_ + "\" while the companion is not running.");
    return;
  }
  kLog.error("The paired-device list \"" + key_ + "\" could not be read, and no copy of it could be kept; "
             "the next pairing replaces it. Devices paired before are refused until they pair again.");
}

std::string unreadableCopyKey(std::string_view key, int copy) {
  std::string aside = std::string(key) + ".unreadable";
  if (copy > 1) aside += "-" + std::to_string(copy);
  return aside;
}

base::Expected<void, PairingMetadataStoreError> UserDefaultsPairingMetadataStore::save(
    const std::vector<PairedClient>& clients) {
  auto text = base::encodeJson(clients);
  if (!text) return base::unexpected(PairingMetadataStoreError{text.error().message});
  auto stored = defaults_->setValue(key_, base::toBytes(*text));
  if (!stored) return base::unexpected(PairingMetadataStoreError{stored.error().message});
  return {};
}

}  // namespace tandrel::network
