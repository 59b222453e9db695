/*
 * Loads and saves the paired-device list as JSON bytes under one defaults key. When load() meets a
 * value it cannot decode, it returns an empty list and, with keepCopy, first sets the value aside
 * under a numbered key. fingerprintsWithKeys() later searches those copies, so that the keys of
 * the devices they name are kept.
 */
#include "network/pairing_metadata_store.h"

#include <string>

#include "base/log.h"
#include "network/secret_store.h"

namespace tandrel::network {

namespace {

constexpr base::Logger kLog("pairing");
// Bounds both the writing of copies and the search through them; the two loops must agree, or a
// copy could be missed and its keys deleted.
constexpr int kMaximumKeptCopies = 10;
// Ten hexadecimal pairs and nine colons, 10 * 3 - 1, the length isFingerprintText() asks for.
constexpr std::size_t kFingerprintLength = 29;

void addFingerprintTexts(std::string_view text, FingerprintSet& into) {
  // Tries each offset instead of parsing, since the text may be broken JSON. Adding on the left
  // side keeps a text shorter than 29 from underflowing.
  for (std::size_t at = 0; at + kFingerprintLength <= text.size(); ++at) {
    const auto candidate = text.substr(at, kFingerprintLength);
    if (isFingerprintText(candidate)) into.emplace(candidate);
  }
}

void addFingerprintTextsOfValue(const base::DefaultsValue& value, FingerprintSet& into) {
  if (const auto* data = std::get_if<base::Bytes>(&value)) addFingerprintTexts(base::asText(*data), into);
  if (const auto* text = std::get_if<std::string>(&value)) addFingerprintTexts(*text, into);
}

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
    // The slot holds a different list, so the next is tried. An equal value is taken as already
    // kept, so loading the same bad list repeatedly uses one slot.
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
  // Stored as bytes, the one value type that load() decodes.
  auto stored = defaults_->setValue(key_, base::toBytes(*text));
  if (!stored) return base::unexpected(PairingMetadataStoreError{stored.error().message});
  return {};
}

// No set and an empty set differ: without a set no key may be deleted, while an empty set protects
// none.
std::optional<FingerprintSet> UserDefaultsPairingMetadataStore::fingerprintsWithKeys() const {
  if (unreadable_ == UnreadableList::onlyLog || !defaults_->holdsStoredValues()) return std::nullopt;
  auto setAside = defaults_->setAsideContent();
  if (!setAside) return std::nullopt;
  FingerprintSet fingerprints;
  // A missing list is no error; it just names no devices. A list that is present but undecodable
  // ends with no set.
  if (auto value = defaults_->value(key_)) {
    const auto* data = std::get_if<base::Bytes>(&*value);
    if (!data) return std::nullopt;
    auto clients = base::decodeJson<std::vector<PairedClient>>(base::asText(*data));
    if (!clients) return std::nullopt;
    for (const auto& client : *clients) fingerprints.insert(client.fingerprint);
  }
  for (int copy = 1; copy <= kMaximumKeptCopies; ++copy) {
    if (auto kept = defaults_->value(unreadableCopyKey(key_, copy))) addFingerprintTextsOfValue(*kept, fingerprints);
  }
  if (*setAside) addFingerprintTexts(**setAside, fingerprints);
  return fingerprints;
}

}  // namespace tandrel::network
