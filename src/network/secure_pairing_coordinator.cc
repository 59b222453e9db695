#include "network/secure_pairing_coordinator.h"

#include <algorithm>
#include <cstdio>

#include "base/big_endian.h"
#include "base/crypto.h"
#include "base/log.h"
#include "base/whitespace.h"
#include "network/orphaned_pairing_keys.h"

// GCC 12 with sanitizers reports the strings inside variant errors as maybe
// uninitialized when they are moved into an Expected; they never are.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace tandrel::network {

namespace {

constexpr base::Logger kLog("pairing");
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kPairingKeySize = 32;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::string_view kDefaultClientName = "iPad";
constexpr auto kStandardInvitationLifetime = std::chrono::seconds(300);

bool containsNonDigit(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c < '0' || c > '9'; });
}

}  // namespace

base::Expected<base::Bytes, KeychainSecretStoreError> secureRandomBytes(std::size_t count) {
  auto bytes = base::crypto::randomBytes(count);
  if (!bytes) return base::unexpected(KeychainSecretStoreError::operationFailed(-1));
  return std::move(bytes).value();
}

std::string verificationCodeFromBytes(const std::array<std::uint8_t, 4>& bytes) {
  const auto value = base::loadBigEndian<std::uint32_t>(bytes.data());
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000u));
  return text;
}

std::shared_ptr<SecurePairingCoordinator> SecurePairingCoordinator::create(Dependencies dependencies) {
  return std::shared_ptr<SecurePairingCoordinator>(new SecurePairingCoordinator(std::move(dependencies)));
}

SecurePairingCoordinator::SecurePairingCoordinator(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      pairedClients_(dependencies_.metadataStore->load()),
      keysToKeep_(dependencies_.metadataStore->fingerprintsWithKeys()) {}

void SecurePairingCoordinator::loadIdentity(std::function<void()> done) {
  if (*isLoadingIdentity_) {
    if (done) done();
    return;
  }
  isLoadingIdentity_ = true;
  identityError_ = std::nullopt;
  std::optional<FingerprintSet> keep = keysToKeep_;
  if (keep) {
    for (const auto& client : *pairedClients_) keep->insert(client.fingerprint);
  }
  std::weak_ptr<SecurePairingCoordinator> weak = weak_from_this();
  base::Executor* main = dependencies_.mainExecutor;
  dependencies_.backgroundExecutor->post(
      [store = dependencies_.secretStore, keep = std::move(keep), weak, main, done = std::move(done)]() mutable {
        auto outcome = loadCompanionIdentity(store);
        if (outcome.identity && keep) deleteOrphanedPairingKeys(*store, *keep);
        main->post([weak, outcome = std::move(outcome), done = std::move(done)]() mutable {
          if (auto self = weak.lock()) self->finishIdentityLoad(std::move(outcome));
          if (done) done();
        });
      });
}

void SecurePairingCoordinator::finishIdentityLoad(CompanionIdentityLoadOutcome outcome) {
  if (outcome.identity) keysToKeep_.reset();  // the cleanup ran with this load
  identity_ = std::move(outcome.identity);
  identityError_ = std::move(outcome.errorMessage);
  isLoadingIdentity_ = false;
}

base::Expected<std::string, KeychainSecretStoreError> SecurePairingCoordinator::makeVerificationCode() const {
  auto bytes = dependencies_.random(4);
  if (!bytes) return base::unexpected(bytes.error());
  if (bytes->size() != 4) return base::unexpected(KeychainSecretStoreError::operationFailed(-1));
  return verificationCodeFromBytes({(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]});
}

base::Expected<PairingInvitation, PairingFailure> SecurePairingCoordinator::beginPairing(
    std::optional<base::Date> givenNow, Duration lifetime) {
  const base::Date current = givenNow.value_or(now());
  if (lifetime <= Duration::zero()) {
    return base::unexpected(PairingFailure(SecurePairingError::of(SecurePairingError::Kind::invalidLifetime)));
  }
  if (cooldownUntil_ && current < *cooldownUntil_) {
    return base::unexpected(PairingFailure(SecurePairingError::rateLimited(*cooldownUntil_)));
  }
  if (!identity_) {
    return base::unexpected(
        PairingFailure(SecurePairingError::of(SecurePairingError::Kind::identityUnavailable)));
  }
  auto nonce = dependencies_.random(kNonceSize);
  if (!nonce) return base::unexpected(PairingFailure(nonce.error()));
  if (nonce->size() != kNonceSize) {
    return base::unexpected(PairingFailure(KeychainSecretStoreError::operationFailed(-1)));
  }
  auto code = makeVerificationCode();
  if (!code) return base::unexpected(PairingFailure(code.error()));

  const auto& publicKey = identity_->publicKeyRawRepresentation();
  PairingInvitation invitation{base::Uuid::random(),
                               base::Bytes(publicKey.begin(), publicKey.end()),
                               identity_->fingerprint(),
                               std::move(nonce).value(),
                               std::move(code).value(),
                               current + lifetime};
  activeInvitation_ = invitation;
  return invitation;
}

base::Expected<PairingInvitation, PairingFailure> SecurePairingCoordinator::reusableInvitation(
    Duration minimumRemaining) {
  const base::Date current = now();
  if (const auto& open = *activeInvitation_; open && open->expiresAt - current >= minimumRemaining) {
    return *open;
  }
  return beginPairing(current, kStandardInvitationLifetime);
}

base::Expected<std::optional<PairingInvitation>, PairingFailure>
SecurePairingCoordinator::firstLaunchInvitation() {
  const base::Date current = now();
  if (const auto& open = *activeInvitation_; open && current < open->expiresAt) {
    return std::optional<PairingInvitation>(*open);
  }
  activeInvitation_ = std::nullopt;
  if (!pairedClients_->empty()) return std::optional<PairingInvitation>();
  auto invitation = beginPairing(current, kStandardInvitationLifetime);
  if (!invitation) return base::unexpected(std::move(invitation).error());
  return std::optional<PairingInvitation>(std::move(invitation).value());
}

bool SecurePairingCoordinator::isPairingOpen() const {
  const auto& open = *activeInvitation_;
  return open && now() < open->expiresAt;
}

base::Expected<PairingInvitation, SecurePairingError> SecurePairingCoordinator::requireActiveInvitation() const {
  const base::Date current = now();
  if (const auto& open = *activeInvitation_; open && current < open->expiresAt) return *open;
  if (cooldownUntil_ && current < *cooldownUntil_) {
    return base::unexpected(SecurePairingError::rateLimited(*cooldownUntil_));
  }
  return base::unexpected(SecurePairingError::of(SecurePairingError::Kind::pairingClosed));
}

std::chrono::seconds SecurePairingCoordinator::nextCooldown() const {
  // Doubles per earlier lockout up to the cap, without overflowing however
  // many lockouts came before.
  std::chrono::seconds cooldown = pairingCooldown;
  for (std::int64_t i = 0; i < lockoutCount_ && cooldown < maximumPairingCooldown; ++i) cooldown *= 2;
  return std::min(cooldown, maximumPairingCooldown);
}

base::Expected<PairedClient, PairingFailure> SecurePairingCoordinator::completePairing(
    std::string_view clientName, base::ByteView clientPublicKey, std::string_view verificationCode,
    std::optional<base::Date> givenNow) {
  using Kind = SecurePairingError::Kind;
  const base::Date current = givenNow.value_or(now());
  if (!*activeInvitation_) return base::unexpected(PairingFailure(SecurePairingError::of(Kind::noActiveInvitation)));
  const PairingInvitation invitation = **activeInvitation_;
  if (!(current < invitation.expiresAt)) {
    activeInvitation_ = std::nullopt;
    return base::unexpected(PairingFailure(SecurePairingError::of(Kind::invitationExpired)));
  }

  const bool codeMatches = verificationCode.size() == 6 && !containsNonDigit(verificationCode) &&
                           base::crypto::constantTimeEqual(base::asBytes(verificationCode),
                                                           base::asBytes(invitation.verificationCode));
  if (!codeMatches) {
    ++verificationFailureCount_;
    if (verificationFailureCount_ < maximumVerificationFailures) {
      kLog.notice("Pairing refused: incorrect code (" + std::to_string(verificationFailureCount_) + " of " +
                  std::to_string(maximumVerificationFailures) + " before a lockout).");
      return base::unexpected(PairingFailure(SecurePairingError::of(Kind::invalidVerificationCode)));
    }
    const std::chrono::seconds cooldown = nextCooldown();
    const base::Date until = current + cooldown;
    kLog.error("Pairing locked for " + std::to_string(cooldown.count()) + " s after " +
               std::to_string(maximumVerificationFailures) + " incorrect codes; open again after " +
               formatPairingLockDate(until) + ".");
    verificationFailureCount_ = 0;
    ++lockoutCount_;
    cooldownUntil_ = until;
    activeInvitation_ = std::nullopt;
    return base::unexpected(PairingFailure(SecurePairingError::rateLimited(until)));
  }

  if (!identity_) return base::unexpected(PairingFailure(SecurePairingError::of(Kind::identityUnavailable)));
  if (clientPublicKey.size() != kPublicKeySize) {
    return base::unexpected(PairingFailure(SecurePairingError::of(Kind::invalidClientPublicKey)));
  }
  auto sharedSecret = base::crypto::x25519SharedSecret(identity_->privateKeyRawRepresentation(), clientPublicKey);
  if (!sharedSecret) return base::unexpected(PairingFailure(sharedSecret.error()));
  auto pairingKey = base::crypto::hkdfSha256(*sharedSecret, invitation.nonce, base::asBytes(kPairingKeyInfo),
                                             kPairingKeySize);
  if (!pairingKey) return base::unexpected(PairingFailure(pairingKey.error()));

  const std::string fingerprint = CompanionIdentity::fingerprint(clientPublicKey);
  auto written = dependencies_.secretStore->write(*pairingKey, std::string(pairingKeyPrefix) + fingerprint);
  if (!written) return base::unexpected(PairingFailure(written.error()));

  std::string name = base::trimmedWhitespaceAndNewlines(clientName);
  if (name.empty()) name = kDefaultClientName;
  PairedClient client{std::move(name), fingerprint,
                      base::Bytes(clientPublicKey.begin(), clientPublicKey.end()), current};

  std::vector<PairedClient> clients = *pairedClients_;
  std::erase_if(clients, [&](const PairedClient& existing) { return existing.fingerprint == fingerprint; });
  clients.push_back(client);
  std::stable_sort(clients.begin(), clients.end(), [&](const PairedClient& a, const PairedClient& b) {
    return dependencies_.nameOrder(a.name, b.name);
  });
  pairedClients_ = clients;
  auto saved = dependencies_.metadataStore->save(clients);
  if (!saved) return base::unexpected(PairingFailure(saved.error()));

  activeInvitation_ = std::nullopt;
  verificationFailureCount_ = 0;
  lockoutCount_ = 0;
  cooldownUntil_ = std::nullopt;
  refusedKeyReported_.erase(fingerprint);
  return client;
}

base::Expected<void, PairingFailure> SecurePairingCoordinator::forget(const PairedClient& client) {
  auto deleted = dependencies_.secretStore->deleteItem(std::string(pairingKeyPrefix) + client.fingerprint);
  if (!deleted) return base::unexpected(PairingFailure(deleted.error()));
  std::vector<PairedClient> clients = *pairedClients_;
  std::erase_if(clients, [&](const PairedClient& existing) { return existing.fingerprint == client.fingerprint; });
  pairedClients_ = clients;
  auto saved = dependencies_.metadataStore->save(clients);
  if (!saved) return base::unexpected(PairingFailure(saved.error()));
  return {};
}

// A key of a device missing from the list is refused: nobody could see or
// forget that device. A damaged key is refused too, since a short or empty
// key would let anyone who knows the fingerprint derive the session key.
base::Expected<std::optional<base::Bytes>, KeychainSecretStoreError> SecurePairingCoordinator::sharedKey(
    std::string_view fingerprint) const {
  const std::string account = std::string(pairingKeyPrefix) + std::string(fingerprint);
  auto stored = dependencies_.secretStore->read(account);
  const bool damaged = stored ? (*stored && !isPlausibleStoredValue(account, (*stored)->size()))
                              : stored.error().kind == KeychainSecretStoreError::Kind::invalidStoredValue;
  if (damaged) {
    reportRefusedKeyOnce(fingerprint, "The stored key of device " + base::printable(fingerprint) +
                                          " is damaged; the device is refused until it pairs again.");
    return std::optional<base::Bytes>();
  }
  if (!stored || !*stored) return stored;
  const auto& clients = *pairedClients_;
  const bool listed = std::any_of(clients.begin(), clients.end(),
                                  [&](const PairedClient& client) { return client.fingerprint == fingerprint; });
  if (!listed) {
    reportRefusedKeyOnce(fingerprint, "Device " + base::printable(fingerprint) +
                                          " has a stored key but is not in the paired-device list; it is refused "
                                          "until it pairs again.");
    return std::optional<base::Bytes>();
  }
  return stored;
}

// Once per device and process: a device retrying on one connection would
// otherwise write a line per attempt.
void SecurePairingCoordinator::reportRefusedKeyOnce(std::string_view fingerprint, const std::string& line) const {
  if (!refusedKeyReported_.emplace(fingerprint).second) return;
  kLog.error(line);
}

}  // namespace tandrel::network
