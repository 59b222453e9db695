#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "network/keychain_secret_store_error.h"

namespace tandrel::network {

// Where every secret is kept, one byte value per account name. Stateless
// from the caller's view; implementations may be used from any thread and
// bracket main-thread calls with base::expectingBlocking.
class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored bytes, or nothing when the account has no item.
  virtual base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> read(
      std::string_view account) const = 0;
  // Stores the bytes, replacing any earlier value.
  virtual base::Expected<void, KeychainSecretStoreError> write(base::ByteView data,
                                                               std::string_view account) = 0;
  // Removes the item; a missing item is no error.
  virtual base::Expected<void, KeychainSecretStoreError> deleteItem(std::string_view account) = 0;
  // The account names of every item of this store. Fails rather than give
  // part of them (items that stay locked), so that a caller choosing what
  // to delete never acts on a partial list.
  virtual base::Expected<std::vector<std::string>, KeychainSecretStoreError> accounts() const = 0;
  // Removes what the writes of a process that was killed left behind (a
  // temporary copy of a value), but none so recent that it may belong to a
  // write in progress of another copy. Stores that leave nothing behind
  // have nothing to do.
  virtual void removeInterruptedWrites() {}
};

// The account names in use: the identity key and one shared key per paired
// device (prefix + the device's fingerprint).
inline constexpr std::string_view kIdentityAccount = "identity.curve25519.key-agreement.v1";
inline constexpr std::string_view kPairingKeyPrefix = "pairing.shared-key.";

// The prefix of every store's service name when the build has no bundle id.
inline constexpr std::string_view kFallbackBundleIdentifier = "com.quillfen.tandrel.companion";

// bundle id + ".secrets"; the fallback id when `bundleIdentifier` is empty.
std::string defaultSecretStoreService(std::string_view bundleIdentifier);

// True for "XX:XX:XX:XX:XX:XX:XX:XX:XX:XX" with upper-case hexadecimal pairs.
bool isFingerprintText(std::string_view text);

// True only for the accounts above, so that device text can never choose
// any other item (or, in a file-backed store, any other path).
bool isKnownSecretAccount(std::string_view account);

// A device's shared key is exactly this long.
inline constexpr std::size_t kSharedKeyLength = 32;

// False for a value that cannot be what `account` holds: a shared key of
// any other length is damaged, and no login may be tried with it. Stores
// report such a value as invalidStoredValue.
bool isPlausibleStoredValue(std::string_view account, std::size_t length);

}  // namespace tandrel::network
