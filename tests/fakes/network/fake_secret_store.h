/*
 * Declares an in-memory store that code under test uses through the SecretStore interface, while
 * the test seeds, inspects and breaks it through the extra controls. One mutex guards the items,
 * the errors and the counters.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "network/secret_store.h"

namespace tandrel::testing {

// A secret store in memory with scripted refusals and call counters. Safe
// from any thread (the identity load reads it off the main executor).
class FakeSecretStore final : public network::SecretStore {
 public:
  base::Expected<std::optional<base::Bytes>, network::KeychainSecretStoreError> read(
      std::string_view account) const override;
  base::Expected<void, network::KeychainSecretStoreError> write(base::ByteView data,
                                                                std::string_view account) override;
  base::Expected<void, network::KeychainSecretStoreError> deleteItem(std::string_view account) override;
  base::Expected<std::vector<std::string>, network::KeychainSecretStoreError> accounts() const override;

  // Test controls.
  void put(std::string account, base::Bytes value);
  std::optional<base::Bytes> stored(const std::string& account) const;
  std::size_t itemCount() const;
  // Each kind of call has its own error, so writes can fail while reads still work.
  void failReads(std::optional<network::KeychainSecretStoreError> error);
  void failWrites(std::optional<network::KeychainSecretStoreError> error);
  void failDeletes(std::optional<network::KeychainSecretStoreError> error);
  void failListing(std::optional<network::KeychainSecretStoreError> error);
  int readCount() const;
  int writeCount() const;
  int deleteCount() const;

 private:
  // Mutable so that const methods can lock it. It is not recursive, so a method holding it must
  // not call another public method.
  mutable std::mutex mutex_;
  // std::less<> lets find() take a string_view without building a std::string first.
  std::map<std::string, base::Bytes, std::less<>> items_;
  std::optional<network::KeychainSecretStoreError> readError_, writeError_, deleteError_, listingError_;
  // Mutable because read() is const yet has to count itself.
  mutable int reads_ = 0;
  int writes_ = 0;
  int deletes_ = 0;
};

}  // namespace tandrel::testing
