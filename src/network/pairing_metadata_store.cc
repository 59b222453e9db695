#include "network/pairing_metadata_store.h"

namespace tandrel::network {

std::vector<PairedClient> UserDefaultsPairingMetadataStore::load() const {
  auto data = defaults_->data(key_);
  if (!data) return {};
  auto clients = base::decodeJson<std::vector<PairedClient>>(base::asText(*data));
  if (!clients) return {};
  return std::move(clients).value();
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
