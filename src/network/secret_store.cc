/*
 * Builds the store's service name and decides which account names and value lengths are
 * acceptable. The fingerprint check underlies the account check, so an account suffix can hold
 * nothing but hexadecimal digits and colons.
 */
#include "network/secret_store.h"

namespace tandrel::network {

std::string defaultSecretStoreService(std::string_view bundleIdentifier) {
  std::string service(bundleIdentifier.empty() ? kFallbackBundleIdentifier : bundleIdentifier);
  return service + ".secrets";
}

bool isFingerprintText(std::string_view text) {
  constexpr std::size_t kPairs = 10;
  if (text.size() != kPairs * 3 - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Colons stand at indexes 2, 5 and so on up to 26.
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool isKnownSecretAccount(std::string_view account) {
  if (account == kIdentityAccount) return true;
  return account.starts_with(kPairingKeyPrefix) &&
         isFingerprintText(account.substr(kPairingKeyPrefix.size()));
}

bool isPlausibleStoredValue(std::string_view account, std::size_t length) {
  // Only shared keys have a fixed length here; other accounts pass with any length.
  return !account.starts_with(kPairingKeyPrefix) || length == kSharedKeyLength;
}

}  // namespace tandrel::network
