/*
 * Puts a secret store error into one sentence; the status appears only for operationFailed, the
 * one kind that carries a code.
 */
#include "network/keychain_secret_store_error.h"

namespace tandrel::network {

std::string KeychainSecretStoreError::errorDescription() const {
  switch (kind) {
    case Kind::operationFailed:
      return "The keyring rejected the operation (" + std::to_string(status) + ").";
    case Kind::invalidStoredValue:
      return "The keyring value is unreadable.";
  }
  return {};
}

}  // namespace tandrel::network
