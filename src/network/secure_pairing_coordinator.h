#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/date.h"
#include "base/executor.h"
#include "base/expected.h"
#include "base/published.h"
#include "base/uuid.h"
#include "network/companion_identity.h"
#include "network/paired_client.h"
#include "network/pairing_metadata_store.h"
#include "network/secret_store.h"
#include "network/secret_store_queue.h"
#include "network/secure_pairing_error.h"

namespace tandrel::network {

// HKDF info of the pairing key; the device app uses the same 28 bytes.
inline constexpr std::string_view kPairingKeyInfo = "tandrel.companion.pairing.v1";
static_assert(kPairingKeyInfo.size() == 28);

// Secure random bytes; a generator failure is operationFailed with the
// generator's status (-1 when it reports none).
using PairingRandomSource =
    std::function<base::Expected<base::Bytes, KeychainSecretStoreError>(std::size_t count)>;
base::Expected<base::Bytes, KeychainSecretStoreError> secureRandomBytes(std::size_t count);

// Six digits from four big-endian bytes modulo 1,000,000 ("%06u").
std::string verificationCodeFromBytes(const std::array<std::uint8_t, 4>& bytes);

// True when `a` sorts before `b` in the platform's localized standard
// (Finder-like) order: case-insensitive, embedded numbers by value.
using LocalizedNameOrder = std::function<bool(std::string_view a, std::string_view b)>;

// The owner of everything that makes a device trusted: the identity, the one
// open invitation with its code, the wrong-code lockout, the shared keys and
// the paired-device list. Lives on the main executor: every public method is
// called there, and published fields notify there on every assignment. Every
// secret-store call (identity load, orphan sweep, key reads, writes and
// deletes) runs on the secret-store queue, one at a time, and the step that
// needs its result continues on the main executor when it returns.
class SecurePairingCoordinator : public std::enable_shared_from_this<SecurePairingCoordinator> {
 public:
  using Duration = base::Date::duration;

  struct Dependencies {
    std::shared_ptr<SecretStore> secretStore;
    std::shared_ptr<PairingMetadataStoring> metadataStore;
    const base::WallClock* clock = nullptr;   // must outlive the coordinator
    base::Executor* mainExecutor = nullptr;   // must outlive the coordinator
    // The secret store's own serial queue, on a thread nothing else needs;
    // must outlive the coordinator (a hung call may outlive both).
    base::Executor* secretStoreExecutor = nullptr;
    LocalizedNameOrder nameOrder;
    PairingRandomSource random = secureRandomBytes;
  };

  static std::shared_ptr<SecurePairingCoordinator> create(Dependencies dependencies);
  SecurePairingCoordinator(const SecurePairingCoordinator&) = delete;
  SecurePairingCoordinator& operator=(const SecurePairingCoordinator&) = delete;

  // Loads or creates the identity on the secret-store queue (removing what
  // killed writes left behind first), then publishes it (or the failure
  // text); `done` runs on the main executor when that has happened, unless
  // the coordinator is gone by then. While a load runs, another call only
  // runs `done` at once.
  // The first load that succeeds first deletes the keys of devices that
  // the list loaded at construction does not keep (deleteOrphanedPairingKeys),
  // still off the main executor: without an identity no pairing can write
  // a key meanwhile.
  void loadIdentity(std::function<void()> done = nullptr);

  base::Expected<PairingInvitation, PairingFailure> beginPairing(std::optional<base::Date> now,
                                                                 Duration lifetime);
  base::Expected<PairingInvitation, PairingFailure> reusableInvitation(Duration minimumRemaining);
  base::Expected<std::optional<PairingInvitation>, PairingFailure> firstLaunchInvitation();
  bool isPairingOpen() const;
  base::Expected<PairingInvitation, SecurePairingError> requireActiveInvitation() const;

  using ForgetDone = std::function<void(base::Expected<void, PairingFailure>)>;
  // Deletes the device's key, then (once the delete returned) removes it
  // from the list and saves the list. Meanwhile the device is in
  // `forgettingClients` and counts as not paired for lookups; forgetting it
  // again meanwhile does nothing.
  void forget(const PairedClient& client, ForgetDone done);

  using PairingDone = std::function<void(base::Expected<PairedClient, PairingFailure>)>;
  // Checks the code and derives the key at once; a refusal runs `done`
  // before this returns. Otherwise the key is written on the queue, and when
  // the write returns, `isStillWanted` is asked (the device is still there)
  // and the invitation is checked again (replaced, expired or a lockout
  // meanwhile) before the device is listed; a key written for nobody is
  // deleted again unless the device was listed already. One completion at a
  // time: while one waits for its write, `isCompletingPairing` is true and
  // another is refused.
  void completePairing(std::string_view clientName, base::ByteView clientPublicKey, std::string_view verificationCode,
                       std::function<bool()> isStillWanted, PairingDone done,
                       std::optional<base::Date> now = std::nullopt);
  bool isCompletingPairing() const { return pendingPairing_.has_value(); }

  using SharedKeyResult = base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError>;
  using SharedKeyDone = std::function<void(SharedKeyResult)>;
  // The device's stored key, or none. A device that is not listed (or is
  // being forgotten) gets none at once, before this returns, without a
  // read. Callers asking for one device while its read runs share that read.
  void lookUpSharedKey(std::string_view fingerprint, SharedKeyDone done);

  // Published state (observers are called on the main executor).
  base::Published<std::optional<PairingInvitation>>& activeInvitation() { return activeInvitation_; }
  base::Published<std::vector<PairedClient>>& pairedClients() { return pairedClients_; }
  base::Published<std::optional<std::string>>& identityError() { return identityError_; }
  base::Published<bool>& isLoadingIdentity() { return isLoadingIdentity_; }
  // Devices whose key is being deleted; they stay listed until it is.
  base::Published<std::set<std::string>>& forgettingClients() { return forgettingClients_; }

  const std::optional<CompanionIdentity>& identity() const { return identity_; }
  int verificationFailureCount() const { return verificationFailureCount_; }
  std::int64_t lockoutCount() const { return lockoutCount_; }
  const std::optional<base::Date>& cooldownUntil() const { return cooldownUntil_; }

  static constexpr std::string_view pairingKeyPrefix = kPairingKeyPrefix;
  static constexpr int maximumVerificationFailures = 5;
  static constexpr std::chrono::seconds pairingCooldown{60};
  static constexpr std::chrono::seconds maximumPairingCooldown{86400};

 private:
  explicit SecurePairingCoordinator(Dependencies dependencies);

  struct PendingPairing {
    base::Uuid invitationID;
    std::string fingerprint;
    std::string name;
    base::Bytes publicKey;
    base::Date now;
    bool wasListed = false;
    std::function<bool()> isStillWanted;
    PairingDone done;
  };

  void finishIdentityLoad(CompanionIdentityLoadOutcome outcome);
  void finishKeyWrite(base::Expected<void, KeychainSecretStoreError> written);
  std::optional<SecurePairingError> invitationChangedSince(const PendingPairing& pairing) const;
  void finishForget(const PairedClient& client, base::Expected<void, KeychainSecretStoreError> deleted,
                    const ForgetDone& done);
  void finishSharedKeyRead(const std::string& fingerprint, SharedKeyResult stored);
  bool isListed(std::string_view fingerprint) const;
  // Runs `call` on the secret-store queue and `done` with its result back
  // on the main executor while this coordinator lives.
  template <class Result>
  void onSecretStore(std::function<Result(const std::shared_ptr<SecretStore>& store)> call,
                     std::function<void(SecurePairingCoordinator&, Result)> done);
  base::Date now() const { return dependencies_.clock->now(); }
  std::chrono::seconds nextCooldown() const;
  base::Expected<std::string, KeychainSecretStoreError> makeVerificationCode() const;
  void reportRefusedKeyOnce(std::string_view fingerprint, const std::string& line) const;

  Dependencies dependencies_;
  base::Published<std::optional<PairingInvitation>> activeInvitation_;
  base::Published<std::vector<PairedClient>> pairedClients_;
  // Until the first identity load succeeds: the devices whose keys stay;
  // nothing when no key may be deleted in this process.
  std::optional<FingerprintSet> keysToKeep_;
  base::Published<std::optional<std::string>> identityError_;
  base::Published<bool> isLoadingIdentity_{false};
  base::Published<std::set<std::string>> forgettingClients_;
  SecretStoreQueue secretStoreQueue_;
  std::optional<PendingPairing> pendingPairing_;
  // Lookups waiting for the read of their device's key.
  std::map<std::string, std::vector<SharedKeyDone>, std::less<>> keyLookups_;
  std::optional<CompanionIdentity> identity_;
  int verificationFailureCount_ = 0;  // wrong codes since the last lockout or success
  std::int64_t lockoutCount_ = 0;     // lockouts since the last success
  std::optional<base::Date> cooldownUntil_;
  // Devices whose refused key was logged; a device leaves it by pairing.
  mutable std::set<std::string, std::less<>> refusedKeyReported_;
};

}  // namespace tandrel::network
