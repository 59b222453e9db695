/*
 * Sweeps the secret store for shared keys whose fingerprint is not in `keep`, going through the
 * account names one by one and returning what was removed.
 */
#include "network/orphaned_pairing_keys.h"

#include "base/log.h"

namespace tandrel::network {

namespace {

constexpr base::Logger kLog("pairing");

}  // namespace

std::vector<std::string> deleteOrphanedPairingKeys(SecretStore& store, const FingerprintSet& keep) {
  auto accounts = store.accounts();
  if (!accounts) {
    kLog.error("The stored keys could not be listed (" + accounts.error().errorDescription() +
               "); a key of a pairing that did not finish stays until the next start.");
    return {};
  }
  std::vector<std::string> deleted;
  for (const auto& account : *accounts) {
    // The identity counts as a known account too, so it is excluded by name; what passes has the
    // key prefix, which makes the substr below valid.
    if (account == kIdentityAccount || !isKnownSecretAccount(account)) continue;
    const std::string fingerprint = account.substr(kPairingKeyPrefix.size());
    if (keep.contains(fingerprint)) continue;
    if (auto removed = store.deleteItem(account); !removed) {
      kLog.error("The stored key of device " + fingerprint + " belongs to no paired device, but deleting it failed: " +
                 removed.error().errorDescription());
      // One failed deletion does not stop the sweep, and its fingerprint stays out of the result.
      continue;
    }
    kLog.notice("Deleted the stored key of device " + fingerprint +
                ": it belongs to no paired device (a pairing that did not finish).");
    deleted.push_back(fingerprint);
  }
  return deleted;
}

}  // namespace tandrel::network
