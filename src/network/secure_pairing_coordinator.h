#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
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
#include "network/companion_identity.h"
#include "network/paired_client.h"
#include "network/pairing_metadata_store.h"
#include "network/secret_store.h"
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
// called there, and published fields notify there on every assignment. The
// identity load alone runs on the background executor.
class SecurePairingCoordinator : public std::enable_shared_from_this<SecurePairingCoordinator> {
 public:
  using Duration = base::Date::duration;

  struct Dependencies {
    std::shared_ptr<SecretStore> secretStore;
    std::shared_ptr<PairingMetadataStoring> metadataStore;
    const base::WallClock* clock = nullptr;   // must outlive the coordinator
    base::Executor* mainExecutor = nullptr;   // must outlive the coordinator's pending work
    base::Executor* backgroundExecutor = nullptr;  // likewise
    LocalizedNameOrder nameOrder;
    PairingRandomSource random = secureRandomBytes;
  };

  static std::shared_ptr<SecurePairingCoordinator> create(Dependencies dependencies);
  SecurePairingCoordinator(const SecurePairingCoordinator&) = delete;
  SecurePairingCoordinator& operator=(const SecurePairingCoordinator&) = delete;

  // Loads or creates the identity off the main executor, then publishes it
  // (or the failure text); `done` runs on the main executor when that has
  // happened. While a load runs, another call only runs `done` at once.
  // The first load that succeeds first deletes the keys of devices that
  // the list loaded at construction does not keep (deleteOrphanedPairingKeys),
  // still off the main executor: without an identity no pairing can write
  // a key meanwhile.
  void loadIdentity(std::function<void()> done = nullptr);

  base::Expected<PairingInvitation, PairingFailure> beginPairing(std::optional<base::Date> now,
                                                                 Duration lifetime);
  base::Expected<PairingInvitation, PairingFailure> reusableInvitation(Duration minimumRemaining);
  base::Expected<std::optional<PairingInvitation>, PairingFailure> firstLaunchInvitation();
  base::Expected<void, PairingFailure> forget(const PairedClient& client);
  bool isPairingOpen() const;
  base::Expected<PairingInvitation, SecurePairingError> requireActiveInvitation() const;
  base::Expected<PairedClient, PairingFailure> completePairing(std::string_view clientName,
                                                               base::ByteView clientPublicKey,
                                                               std::string_view verificationCode,
                                                               std::optional<base::Date> now = std::nullopt);
  base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> sharedKey(
      std::string_view fingerprint) const;

  // Published state (observers are called on the main executor).
  base::Published<std::optional<PairingInvitation>>& activeInvitation() { return activeInvitation_; }
  base::Published<std::vector<PairedClient>>& pairedClients() { return pairedClients_; }
  base::Published<std::optional<std::string>>& identityError() { return identityError_; }
  base::Published<bool>& isLoadingIdentity() { return isLoadingIdentity_; }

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

  void finishIdentityLoad(CompanionIdentityLoadOutcome outcome);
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
  std::optional<CompanionIdentity> identity_;
  int verificationFailureCount_ = 0;  // wrong codes since the last lockout or success
  std::int64_t lockoutCount_ = 0;     // lockouts since the last success
  std::optional<base::Date> cooldownUntil_;
  // Devices whose refused key was logged; a device leaves it by pairing.
  mutable std::set<std::string, std::less<>> refusedKeyReported_;
};

}  // namespace tandrel::network
