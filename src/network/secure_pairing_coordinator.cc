/*
 * Runs the companion's side of pairing: it opens short-lived invitations, checks the code a device
 * sends back, derives a shared key and keeps the list of paired devices. Key work goes through
 * onSecretStore() to the secret store's queue, and the finish methods take up the result on the
 * main executor. Other calls may change the state in between, so finishKeyWrite(), finishForget()
 * and finishSharedKeyRead() look at the current invitation or list again. loadIdentity() has to
 * succeed before an invitation can be opened.
 */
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

// The generator's own error is not passed on; -1 stands for it, as it does below for a result of
// the wrong length.
base::Expected<base::Bytes, KeychainSecretStoreError> secureRandomBytes(std::size_t count) {
  auto bytes = base::crypto::randomBytes(count);
  if (!bytes) return base::unexpected(KeychainSecretStoreError::operationFailed(-1));
  return std::move(bytes).value();
}

// Takes the four bytes as one big-endian number modulo a million, padded with zeros: 00 0F 42 47
// is 1000007 and gives "000007". Six digits and the terminator fit the buffer.
std::string verificationCodeFromBytes(const std::array<std::uint8_t, 4>& bytes) {
  const auto value = base::loadBigEndian<std::uint32_t>(bytes.data());
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(value % 1'000'000u));
  return text;
}

// The object has to be owned by a shared_ptr, since onSecretStore() calls weak_from_this().
std::shared_ptr<SecurePairingCoordinator> SecurePairingCoordinator::create(Dependencies dependencies) {
  return std::shared_ptr<SecurePairingCoordinator>(new SecurePairingCoordinator(std::move(dependencies)));
}

SecurePairingCoordinator::SecurePairingCoordinator(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      pairedClients_(dependencies_.metadataStore->load()),
      keysToKeep_(dependencies_.metadataStore->fingerprintsWithKeys()),
      secretStoreQueue_(dependencies_.secretStore, *dependencies_.secretStoreExecutor, *dependencies_.mainExecutor) {}

// Runs `call` on the secret store's queue and `done` with its result on the main executor. `call`
// gets only the store, so it must carry copies of whatever else it needs and not touch the
// coordinator's members.
template <class Result>
void SecurePairingCoordinator::onSecretStore(std::function<Result(const std::shared_ptr<SecretStore>& store)> call,
                                             std::function<void(SecurePairingCoordinator&, Result)> done) {
  // Held weakly so that a call stuck on a keyring prompt does not keep the coordinator alive.
  std::weak_ptr<SecurePairingCoordinator> weak = weak_from_this();
  secretStoreQueue_.run<Result>(std::move(call), [weak, done = std::move(done)](Result result) {
    if (auto self = weak.lock()) done(*self, std::move(result));
  });
}

// Loads the identity on the queue and, as long as keysToKeep_ is set, sweeps orphaned keys in the
// same task. A call made while a load is running starts nothing and calls `done` at once, before
// that load has ended.
void SecurePairingCoordinator::loadIdentity(std::function<void()> done) {
  if (*isLoadingIdentity_) {
    if (done) done();
    return;
  }
  isLoadingIdentity_ = true;
  identityError_ = std::nullopt;
  // A copy, because keysToKeep_ must survive a failed load for the next attempt to sweep with.
  std::optional<FingerprintSet> keep = keysToKeep_;
  if (keep) {
    // The set dates from construction; the devices listed now are added so that their keys stay.
    for (const auto& client : *pairedClients_) keep->insert(client.fingerprint);
  }
  // A coordinator gone by then drops the outcome and `done`.
  onSecretStore<std::shared_ptr<CompanionIdentityLoadOutcome>>(
      [keep = std::move(keep)](const std::shared_ptr<SecretStore>& store) {
        store->removeInterruptedWrites();
        auto outcome = std::make_shared<CompanionIdentityLoadOutcome>(loadCompanionIdentity(store));
        // Without an identity the sweep waits for a later load. No set means the keys to keep are
        // unknown, so nothing is deleted.
        if (outcome->identity && keep) deleteOrphanedPairingKeys(*store, *keep);
        return outcome;
      },
      [done = std::move(done)](SecurePairingCoordinator& self, std::shared_ptr<CompanionIdentityLoadOutcome> outcome) {
        self.finishIdentityLoad(std::move(*outcome));
        if (done) done();
      });
}

void SecurePairingCoordinator::finishIdentityLoad(CompanionIdentityLoadOutcome outcome) {
  // Sweeping again later could take the key of a pairing not yet listed. Before this point no such
  // key is written, because completePairing() needs identity_, which is set just below.
  if (outcome.identity) keysToKeep_.reset();  // the cleanup ran with this load
  // A failed load leaves this empty, so pairing stays unavailable until a load succeeds.
  identity_ = std::move(outcome.identity);
  identityError_ = std::move(outcome.errorMessage);
  isLoadingIdentity_ = false;
}

base::Expected<std::string, KeychainSecretStoreError> SecurePairingCoordinator::makeVerificationCode() const {
  auto bytes = dependencies_.random(4);
  if (!bytes) return base::unexpected(bytes.error());
  // The four bytes are read by index below, so a shorter result must not get through.
  if (bytes->size() != 4) return base::unexpected(KeychainSecretStoreError::operationFailed(-1));
  return verificationCodeFromBytes({(*bytes)[0], (*bytes)[1], (*bytes)[2], (*bytes)[3]});
}

// Everything that can fail runs before activeInvitation_ is set, so a failure leaves an earlier
// invitation open. The count of wrong codes is not reset here: asking for a new code does not buy
// more attempts.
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
  // Replaces any open invitation. A pairing whose key is still being written for the old one is
  // then refused, because the id no longer matches.
  activeInvitation_ = invitation;
  return invitation;
}

base::Expected<PairingInvitation, PairingFailure> SecurePairingCoordinator::reusableInvitation(
    Duration minimumRemaining) {
  const base::Date current = now();
  // With 90 s left and a minimum of 60 s the open invitation is returned; with 40 s left a new
  // one, with a new code, replaces it.
  if (const auto& open = *activeInvitation_; open && open->expiresAt - current >= minimumRemaining) {
    return *open;
  }
  return beginPairing(current, kStandardInvitationLifetime);
}

// An empty optional is a success that means no invitation is needed because a device is paired
// already; an error means one was needed but could not be made.
base::Expected<std::optional<PairingInvitation>, PairingFailure>
SecurePairingCoordinator::firstLaunchInvitation() {
  const base::Date current = now();
  if (const auto& open = *activeInvitation_; open && current < open->expiresAt) {
    return std::optional<PairingInvitation>(*open);
  }
  // What is left here has expired or was never set; clearing it keeps a stale invitation from
  // staying behind when no new one follows.
  activeInvitation_ = std::nullopt;
  if (!pairedClients_->empty()) return std::optional<PairingInvitation>();
  auto invitation = beginPairing(current, kStandardInvitationLifetime);
  if (!invitation) return base::unexpected(std::move(invitation).error());
  return std::optional<PairingInvitation>(std::move(invitation).value());
}

bool SecurePairingCoordinator::isPairingOpen() const {
  const auto& open = *activeInvitation_;
  // Judged by time as well, since an expired invitation stays in place until another call clears
  // or replaces it.
  return open && now() < open->expiresAt;
}

base::Expected<PairingInvitation, SecurePairingError> SecurePairingCoordinator::requireActiveInvitation() const {
  const base::Date current = now();
  if (const auto& open = *activeInvitation_; open && current < open->expiresAt) return *open;
  // Without an open invitation, a running lockout is the more useful answer because it carries the
  // time at which pairing opens again.
  if (cooldownUntil_ && current < *cooldownUntil_) {
    return base::unexpected(SecurePairingError::rateLimited(*cooldownUntil_));
  }
  return base::unexpected(SecurePairingError::of(SecurePairingError::Kind::pairingClosed));
}

std::chrono::seconds SecurePairingCoordinator::nextCooldown() const {
  // Doubles per earlier lockout up to the cap, without overflowing however
  // many lockouts came before.
  std::chrono::seconds cooldown = pairingCooldown;
  // Counts the lockouts before this one: 0, 1 and 2 give one, two and four times pairingCooldown.
  // The loop stops at the cap, and the min below trims a last doubling that went past it.
  for (std::int64_t i = 0; i < lockoutCount_ && cooldown < maximumPairingCooldown; ++i) cooldown *= 2;
  return std::min(cooldown, maximumPairingCooldown);
}

// Checks the invitation, then the code, then the identity and the device's key, derives the shared
// key and queues its write; finishKeyWrite() does the rest. A refusal calls `done` before this
// method returns, a pairing that gets as far as the write calls it later. If the coordinator is
// destroyed first, `done` is not called.
void SecurePairingCoordinator::completePairing(std::string_view clientName, base::ByteView clientPublicKey,
                                               std::string_view verificationCode, std::function<bool()> isStillWanted,
                                               PairingDone done, std::optional<base::Date> givenNow) {
  using Kind = SecurePairingError::Kind;
  // Holds `done` by reference, so it must not be used once `done` has been moved into
  // pendingPairing_.
  auto refuse = [&done](PairingFailure failure) { done(base::unexpected(std::move(failure))); };
  const base::Date current = givenNow.value_or(now());
  // There is one pending slot, so a second attempt during a key write is refused before its code
  // is looked at and does not count as a wrong code.
  if (!*activeInvitation_ || pendingPairing_) return refuse(SecurePairingError::of(Kind::noActiveInvitation));
  const PairingInvitation invitation = **activeInvitation_;
  // The moment of expiry itself already counts as expired.
  if (!(current < invitation.expiresAt)) {
    activeInvitation_ = std::nullopt;
    return refuse(SecurePairingError::of(Kind::invitationExpired));
  }

  // Length and digits are settled first; the comparison then takes the same time wherever the
  // codes differ, so timing does not tell how many digits were right.
  const bool codeMatches = verificationCode.size() == 6 && !containsNonDigit(verificationCode) &&
                           base::crypto::constantTimeEqual(base::asBytes(verificationCode),
                                                           base::asBytes(invitation.verificationCode));
  if (!codeMatches) {
    ++verificationFailureCount_;
    // If the maximum were 5, wrong codes 1 to 4 would be refused here and the fifth would lock
    // pairing.
    if (verificationFailureCount_ < maximumVerificationFailures) {
      kLog.notice("Pairing refused: incorrect code (" + std::to_string(verificationFailureCount_) + " of " +
                  std::to_string(maximumVerificationFailures) + " before a lockout).");
      return refuse(SecurePairingError::of(Kind::invalidVerificationCode));
    }
    // Must come before lockoutCount_ goes up, since nextCooldown() expects the number of earlier
    // lockouts.
    const std::chrono::seconds cooldown = nextCooldown();
    const base::Date until = current + cooldown;
    kLog.error("Pairing locked for " + std::to_string(cooldown.count()) + " s after " +
               std::to_string(maximumVerificationFailures) + " incorrect codes; open again after " +
               formatPairingLockDate(until) + ".");
    // The next invitation starts with a full set of attempts, while lockoutCount_ stays until a
    // pairing succeeds, so repeated lockouts grow longer.
    verificationFailureCount_ = 0;
    ++lockoutCount_;
    cooldownUntil_ = until;
    // The code just guessed at is void, and beginPairing() makes no other until the cooldown is
    // over.
    activeInvitation_ = std::nullopt;
    return refuse(SecurePairingError::rateLimited(until));
  }

  // The code was right from here on, so the refusals below add no failure and leave the invitation
  // open for another try.
  if (!identity_) return refuse(SecurePairingError::of(Kind::identityUnavailable));
  if (clientPublicKey.size() != kPublicKeySize) return refuse(SecurePairingError::of(Kind::invalidClientPublicKey));
  auto sharedSecret = base::crypto::x25519SharedSecret(identity_->privateKeyRawRepresentation(), clientPublicKey);
  if (!sharedSecret) return refuse(sharedSecret.error());
  // The invitation's nonce is the salt, so the same two devices get a different key with each
  // invitation.
  auto pairingKey = base::crypto::hkdfSha256(*sharedSecret, invitation.nonce, base::asBytes(kPairingKeyInfo),
                                             kPairingKeySize);
  if (!pairingKey) return refuse(pairingKey.error());

  const std::string fingerprint = CompanionIdentity::fingerprint(clientPublicKey);
  // Keeps what finishKeyWrite() needs and blocks other attempts until then. Whether the device is
  // listed is noted now, because that decides later if the key may be deleted again.
  pendingPairing_ = PendingPairing{invitation.id,
                                   fingerprint,
                                   std::string(clientName),
                                   base::Bytes(clientPublicKey.begin(), clientPublicKey.end()),
                                   current,
                                   isListed(fingerprint),
                                   std::move(isStillWanted),
                                   std::move(done)};
  const std::string account = std::string(pairingKeyPrefix) + fingerprint;
  onSecretStore<base::Expected<void, KeychainSecretStoreError>>(
      [account, key = std::move(pairingKey).value()](const std::shared_ptr<SecretStore>& store) {
        return store->write(key, account);
      },
      [](SecurePairingCoordinator& self, base::Expected<void, KeychainSecretStoreError> written) {
        self.finishKeyWrite(std::move(written));
      });
}

// What may have changed while the key was written: the invitation replaced
// by a new code, closed by a lockout, or run out.
std::optional<SecurePairingError> SecurePairingCoordinator::invitationChangedSince(const PendingPairing& pairing) const {
  using Kind = SecurePairingError::Kind;
  const base::Date current = now();
  // Tested first because a lockout also clears the invitation, which would otherwise be reported
  // as noActiveInvitation without a time.
  if (cooldownUntil_ && current < *cooldownUntil_) return SecurePairingError::rateLimited(*cooldownUntil_);
  const auto& open = *activeInvitation_;
  // The id tells a replaced invitation from the one whose code was checked.
  if (!open || open->id != pairing.invitationID) return SecurePairingError::of(Kind::noActiveInvitation);
  if (!(current < open->expiresAt)) return SecurePairingError::of(Kind::invitationExpired);
  return std::nullopt;
}

void SecurePairingCoordinator::finishKeyWrite(base::Expected<void, KeychainSecretStoreError> written) {
  // Taken out and the slot emptied before any callback runs, so that a callback may start another
  // pairing.
  PendingPairing pairing = std::move(*pendingPairing_);
  pendingPairing_.reset();
  if (!written) {
    // Nothing else has changed, so an invitation that is still open can be used again with the
    // same code.
    pairing.done(base::unexpected(PairingFailure(written.error())));
    return;
  }
  std::optional<SecurePairingError> changed = invitationChangedSince(pairing);
  // An empty isStillWanted counts as yes, and it is not asked once the invitation has changed.
  const bool wanted = !changed && (!pairing.isStillWanted || pairing.isStillWanted());
  if (!wanted) {
    // The device was never told it is paired: its new key goes, as the
    // orphan sweep would take it, unless the device is listed (its old key
    // was overwritten either way).
    if (!pairing.wasListed && !isListed(pairing.fingerprint)) {
      const std::string account = std::string(pairingKeyPrefix) + pairing.fingerprint;
      // The refusal below does not wait for this deletion. The queue keeps order, so a later
      // pairing of the same device writes its key after it.
      onSecretStore<base::Expected<void, KeychainSecretStoreError>>(
          [account](const std::shared_ptr<SecretStore>& store) { return store->deleteItem(account); },
          [fingerprint = pairing.fingerprint](SecurePairingCoordinator&,
                                              base::Expected<void, KeychainSecretStoreError> deleted) {
            if (!deleted) kLog.error("The key written for device " + fingerprint +
                                     " during a pairing that ended could not be deleted: " +
                                     deleted.error().errorDescription());
          });
    }
    pairing.done(base::unexpected(
        PairingFailure(changed.value_or(SecurePairingError::of(SecurePairingError::Kind::noActiveInvitation)))));
    return;
  }

  std::string name = base::trimmedWhitespaceAndNewlines(pairing.name);
  if (name.empty()) name = kDefaultClientName;
  // pairedAt is the time the device asked, not the time its key was written.
  PairedClient client{std::move(name), pairing.fingerprint, std::move(pairing.publicKey), pairing.now};

  std::vector<PairedClient> clients = *pairedClients_;
  // A device that pairs again replaces its own entry, so a fingerprint appears once in the list.
  std::erase_if(clients, [&](const PairedClient& existing) { return existing.fingerprint == client.fingerprint; });
  clients.push_back(client);
  // Stable, so among devices with equal names the new one, appended last, comes last.
  std::stable_sort(clients.begin(), clients.end(), [&](const PairedClient& a, const PairedClient& b) {
    return dependencies_.nameOrder(a.name, b.name);
  });
  pairedClients_ = clients;
  auto saved = dependencies_.metadataStore->save(clients);
  if (!saved) {
    pairing.done(base::unexpected(PairingFailure(saved.error())));
    return;
  }

  // The code is good for one pairing. Success also clears wrong codes and past lockouts, so the
  // next lockout starts from the shortest cooldown.
  activeInvitation_ = std::nullopt;
  verificationFailureCount_ = 0;
  lockoutCount_ = 0;
  cooldownUntil_ = std::nullopt;
  // The device has a new key now; should that one be damaged, it is worth a log line again.
  refusedKeyReported_.erase(client.fingerprint);
  pairing.done(std::move(client));
}

// Deletes the key first and takes the device off the list in finishForget() once that worked, so a
// failed deletion leaves an entry that can be forgotten again. A second call for a device already
// being forgotten returns without calling its `done`.
void SecurePairingCoordinator::forget(const PairedClient& client, ForgetDone done) {
  if (forgettingClients_->count(client.fingerprint) != 0) return;  // its delete is on the queue already
  std::set<std::string> forgetting = *forgettingClients_;
  forgetting.insert(client.fingerprint);
  forgettingClients_ = std::move(forgetting);
  const std::string account = std::string(pairingKeyPrefix) + client.fingerprint;
  onSecretStore<base::Expected<void, KeychainSecretStoreError>>(
      [account](const std::shared_ptr<SecretStore>& store) { return store->deleteItem(account); },
      [client, done = std::move(done)](SecurePairingCoordinator& self,
                                       base::Expected<void, KeychainSecretStoreError> deleted) {
        self.finishForget(client, std::move(deleted), done);
      });
}

void SecurePairingCoordinator::finishForget(const PairedClient& client,
                                            base::Expected<void, KeychainSecretStoreError> deleted,
                                            const ForgetDone& done) {
  std::set<std::string> forgetting = *forgettingClients_;
  forgetting.erase(client.fingerprint);
  // The device stays listed and, no longer marked, has its key looked up again.
  if (!deleted) {
    forgettingClients_ = std::move(forgetting);
    if (done) done(base::unexpected(PairingFailure(deleted.error())));
    return;
  }
  // Read again instead of kept from forget(), since another device may have been paired while the
  // deletion ran.
  std::vector<PairedClient> clients = *pairedClients_;
  std::erase_if(clients, [&](const PairedClient& existing) { return existing.fingerprint == client.fingerprint; });
  // Off the list before the mark is removed, so at no point does lookUpSharedKey() see the device
  // as listed and not being forgotten.
  pairedClients_ = clients;
  forgettingClients_ = std::move(forgetting);
  auto saved = dependencies_.metadataStore->save(clients);
  // `done` may be empty; the list is saved either way.
  if (!done) return;
  if (!saved) {
    done(base::unexpected(PairingFailure(saved.error())));
    return;
  }
  done({});
}

bool SecurePairingCoordinator::isListed(std::string_view fingerprint) const {
  const auto& clients = *pairedClients_;
  return std::any_of(clients.begin(), clients.end(),
                     [&](const PairedClient& client) { return client.fingerprint == fingerprint; });
}

// A device missing from the list is refused before its key is read: nobody
// could see or forget that device, and a fingerprint on no entry never
// reaches the keyring (where it might prompt). A damaged key is refused
// too, since a short or empty key would let anyone who knows the
// fingerprint derive the session key.
void SecurePairingCoordinator::lookUpSharedKey(std::string_view fingerprint, SharedKeyDone done) {
  if (!isListed(fingerprint) || forgettingClients_->count(std::string(fingerprint)) != 0) {
    done(std::optional<base::Bytes>());
    return;
  }
  // Lookups of one fingerprint share one read: if three connections ask while it runs, the store
  // is read once and three callbacks get the result.
  auto [waiting, isFirst] = keyLookups_.try_emplace(std::string(fingerprint));
  waiting->second.push_back(std::move(done));
  if (!isFirst) return;
  const std::string account = std::string(pairingKeyPrefix) + std::string(fingerprint);
  onSecretStore<SharedKeyResult>(
      [account](const std::shared_ptr<SecretStore>& store) { return store->read(account); },
      [fingerprint = std::string(fingerprint)](SecurePairingCoordinator& self, SharedKeyResult stored) {
        self.finishSharedKeyRead(fingerprint, std::move(stored));
      });
}

void SecurePairingCoordinator::finishSharedKeyRead(const std::string& fingerprint, SharedKeyResult stored) {
  auto found = keyLookups_.find(fingerprint);
  if (found == keyLookups_.end()) return;
  // The entry goes before the callbacks run, so one that asks again starts a new read instead of
  // adding to the list being walked.
  std::vector<SharedKeyDone> waiting = std::move(found->second);
  keyLookups_.erase(found);
  const std::string account = std::string(pairingKeyPrefix) + fingerprint;
  // Damage shows in two ways: a value of the wrong length, such as 16 bytes instead of 32, or the
  // store's own invalidStoredValue. Other errors reach the callers as errors.
  const bool damaged = stored ? (*stored && !isPlausibleStoredValue(account, (*stored)->size()))
                              : stored.error().kind == KeychainSecretStoreError::Kind::invalidStoredValue;
  if (damaged) {
    reportRefusedKeyOnce(fingerprint, "The stored key of device " + base::printable(fingerprint) +
                                          " is damaged; the device is refused until it pairs again.");
    // Callers get the same answer as for a device without a key, not an error.
    stored = std::optional<base::Bytes>();
  } else if (stored && *stored && (!isListed(fingerprint) || forgettingClients_->count(fingerprint) != 0)) {
    // Forgotten, or being forgotten, while the read ran.
    stored = std::optional<base::Bytes>();
  }
  for (const auto& done : waiting) done(stored);
}

// Once per device and process: a device retrying on one connection would
// otherwise write a line per attempt.
void SecurePairingCoordinator::reportRefusedKeyOnce(std::string_view fingerprint, const std::string& line) const {
  // emplace() reports false for a fingerprint already in the set; a successful pairing takes it
  // out again.
  if (!refusedKeyReported_.emplace(fingerprint).second) return;
  kLog.error(line);
}

}  // namespace tandrel::network
