#include "network/companion_connection_admission.h"

#include <algorithm>

namespace tandrel::network {

using HandshakePhase = CompanionConnectionAdmission::HandshakePhase;

CompanionConnectionAdmission::CompanionConnectionAdmission(std::int64_t maximum)
    : maximumConcurrentConnections_(std::max<std::int64_t>(1, maximum)) {}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::admit(
    const base::Uuid& connectionID) {
  if (leases_.count(connectionID) != 0) return std::nullopt;
  if (static_cast<std::int64_t>(leases_.size()) >= maximumConcurrentConnections_) return std::nullopt;
  Lease& lease = leases_[connectionID];
  Deadline deadline = renew(connectionID, lease, HandshakePhase::awaitingInitialMessage);
  activeConnectionCount_ = static_cast<std::int64_t>(leases_.size());
  return deadline;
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
  lease = Lease{nextGeneration_, phase};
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
