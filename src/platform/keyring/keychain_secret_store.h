#pragma once

#include <string>
#include <string_view>

#include "network/secret_store.h"

namespace tandrel::platform {

// Secrets as Secret Service items (libsecret, synchronous calls) in the
// default collection, found by the attributes {service, account}. The value
// is stored as binary data. Holds only the service name: copies may be used
// from any thread; each call blocks for the duration of the D-Bus exchange
// (and any unlock prompt), so main-thread calls are bracketed as expected
// blocking. Failures carry the GError code as their status; an item in a
// collection that stays locked is such a failure, never a missing item.
class KeychainSecretStore final : public network::SecretStore {
 public:
  explicit KeychainSecretStore(std::string service) : service_(std::move(service)) {}

  // The bundle id (or the fallback id) followed by ".secrets".
  static std::string defaultService(std::string_view bundleIdentifier = {});

  base::Expected<std::optional<base::Bytes>, network::KeychainSecretStoreError> read(
      std::string_view account) const override;
  base::Expected<void, network::KeychainSecretStoreError> write(base::ByteView data,
                                                                std::string_view account) override;
  base::Expected<void, network::KeychainSecretStoreError> deleteItem(std::string_view account) override;
  base::Expected<std::vector<std::string>, network::KeychainSecretStoreError> accounts() const override;

  const std::string& service() const { return service_; }

 private:
  std::string service_;
};

}  // namespace tandrel::platform
