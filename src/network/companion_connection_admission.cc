#include "network/companion_connection_admission.h"

#include <algorithm>

namespace tandrel::network {

using HandshakePhase = CompanionConnectionAdmission::HandshakePhase;

CompanionConnectionAdmission::CompanionConnectionAdmission(std::int64_t maximum, std::int64_t perAddress)
    : maximumConcurrentConnections_(std::max<std::int64_t>(1, maximum)),
      maximumUnauthenticatedPerAddress_(std::max<std::int64_t>(1, perAddress)) {}

base::Expected<CompanionConnectionAdmission::Admission, CompanionConnectionAdmission::Refusal>
CompanionConnectionAdmission::admit(const base::Uuid& connectionID, std::string_view peerAddress) {
  if (leases_.count(connectionID) != 0) return base::unexpected(Refusal::duplicateID);
  if (unauthenticatedCount(peerAddress) >= maximumUnauthenticatedPerAddress_) {
    return base::unexpected(Refusal::addressLimit);
  }
  std::optional<base::Uuid> evicted;
  if (static_cast<std::int64_t>(leases_.size()) >= maximumConcurrentConnections_) {
    evicted = evictionCandidate();
    if (!evicted) return base::unexpected(Refusal::concurrentLimit);
    leases_.erase(*evicted);
  }
  Lease& lease = leases_[connectionID];
  lease.peerAddress = std::string(peerAddress);
  lease.admissionOrder = ++nextAdmissionOrder_;
  Deadline deadline = renew(connectionID, lease, HandshakePhase::awaitingInitialMessage);
  activeConnectionCount_ = static_cast<std::int64_t>(leases_.size());
  return Admission{deadline, evicted};
}

std::int64_t CompanionConnectionAdmission::unauthenticatedCount(std::string_view peerAddress) const {
  return std::count_if(leases_.begin(), leases_.end(), [&](const auto& entry) {
    return entry.second.phase != HandshakePhase::authenticated && entry.second.peerAddress == peerAddress;
  });
}

// The oldest unauthenticated lease of the address with the most of them;
// between addresses holding equally many, the one with the oldest lease.
std::optional<base::Uuid> CompanionConnectionAdmission::evictionCandidate() const {
  std::map<std::string_view, std::pair<std::int64_t, const std::pair<const base::Uuid, Lease>*>> byAddress;
  for (const auto& entry : leases_) {
    if (entry.second.phase == HandshakePhase::authenticated) continue;
    auto& [count, oldest] = byAddress[entry.second.peerAddress];
    ++count;
    if (!oldest || entry.second.admissionOrder < oldest->second.admissionOrder) oldest = &entry;
  }
  const std::pair<const base::Uuid, Lease>* chosen = nullptr;
  std::int64_t chosenCount = 0;
  for (const auto& [address, tally] : byAddress) {
    const auto& [count, oldest] = tally;
    if (!chosen || count > chosenCount ||
        (count == chosenCount && oldest->second.admissionOrder < chosen->second.admissionOrder)) {
      chosen = oldest;
      chosenCount = count;
    }
  }
  if (!chosen) return std::nullopt;
  return chosen->first;
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::transition(
    const base::Uuid& connectionID, std::initializer_list<HandshakePhase> allowed, HandshakePhase next) {
  auto found = leases_.find(connectionID);
  if (found == leases_.end()) return std::nullopt;
  if (std::find(allowed.begin(), allowed.end(), found->second.phase) == allowed.end()) return std::nullopt;
  return renew(connectionID, found->second, next);
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::recordInitialMessage(
    const base::Uuid& connectionID) {
  return transition(connectionID, {HandshakePhase::awaitingInitialMessage}, HandshakePhase::awaitingAuthentication);
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::recordPairingChallenge(
    const base::Uuid& connectionID) {
  return transition(connectionID, {HandshakePhase::awaitingInitialMessage, HandshakePhase::awaitingAuthentication},
                    HandshakePhase::pairing);
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::recordPairingCompletion(
    const base::Uuid& connectionID) {
  return transition(connectionID, {HandshakePhase::pairing}, HandshakePhase::awaitingAuthentication);
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::recordAuthentication(
    const base::Uuid& connectionID) {
  return transition(connectionID,
                    {HandshakePhase::awaitingInitialMessage, HandshakePhase::awaitingAuthentication,
                     HandshakePhase::pairing},
                    HandshakePhase::authenticated);
}

bool CompanionConnectionAdmission::release(const base::Uuid& connectionID) {
  bool existed = leases_.erase(connectionID) != 0;
  activeConnectionCount_ = static_cast<std::int64_t>(leases_.size());
  return existed;
}

void CompanionConnectionAdmission::releaseAll() {
  leases_.clear();
  activeConnectionCount_ = 0;
}

bool CompanionConnectionAdmission::isCurrent(const Deadline& deadline) const {
  auto found = leases_.find(deadline.connectionID);
  return found != leases_.end() && found->second.generation == deadline.generation &&
         found->second.phase == deadline.phase && deadline.phase != HandshakePhase::authenticated;
}

std::optional<HandshakePhase> CompanionConnectionAdmission::phase(const base::Uuid& connectionID) const {
  auto found = leases_.find(connectionID);
  if (found == leases_.end()) return std::nullopt;
  return found->second.phase;
}

CompanionConnectionAdmission::Deadline CompanionConnectionAdmission::renew(const base::Uuid& connectionID,
                                                                           Lease& lease, HandshakePhase phase) {
  ++nextGeneration_;
  lease.generation = nextGeneration_;
  lease.phase = phase;
  return Deadline{connectionID, nextGeneration_, phase};
}

std::string_view handshakePhaseName(HandshakePhase phase) {
  switch (phase) {
    case HandshakePhase::awaitingInitialMessage: return "awaitingInitialMessage";
    case HandshakePhase::awaitingAuthentication: return "awaitingAuthentication";
    case HandshakePhase::pairing: return "pairing";
    case HandshakePhase::authenticated: return "authenticated";
  }
  return "unknown";
}

}  // namespace tandrel::network
