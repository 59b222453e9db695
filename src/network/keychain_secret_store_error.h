#pragma once

#include <cstdint>
#include <string>

namespace tandrel::network {

// Errors of the secret store (and of the secure random generator).
struct KeychainSecretStoreError {
  enum class Kind : std::uint8_t { operationFailed, invalidStoredValue };

  // The store or the random generator refused; `status` is the platform's
  // code (a Secret Service error code, an errno value).
  static KeychainSecretStoreError operationFailed(std::int32_t status) {
    return {Kind::operationFailed, status};
  }
  // The store reported success without a usable value.
  static KeychainSecretStoreError invalidStoredValue() { return {Kind::invalidStoredValue, 0}; }

  std::string errorDescription() const;

  Kind kind = Kind::operationFailed;
  std::int32_t status = 0;  // operationFailed only

  bool operator==(const KeychainSecretStoreError&) const = default;
};

}  // namespace tandrel::network
