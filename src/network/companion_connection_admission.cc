/*
 * Decides which connections may hold a place, and which unauthenticated one gives way when all
 * places are taken. An admitted connection gets a lease that moves through handshake phases; each
 * move issues a new deadline and makes the earlier one stale. Callers report progress through the
 * record methods, and ask isCurrent before acting on a deadline. A decaying count of recent opens
 * per address outlives the leases and steers the choice of whom to evict. Time is passed in by the
 * caller.
 */
#include "network/companion_connection_admission.h"

#include <algorithm>
#include <cmath>
#include <tuple>

namespace tandrel::network {

using HandshakePhase = CompanionConnectionAdmission::HandshakePhase;

namespace {

// An address whose count has decayed below this is forgotten.
constexpr double kForgottenOpens = 0.01;

}  // namespace

// Both limits are raised to at least 1, so 0 or a negative setting still admits one connection.
CompanionConnectionAdmission::CompanionConnectionAdmission(std::int64_t maximum, std::int64_t perAddress)
    : maximumConcurrentConnections_(std::max<std::int64_t>(1, maximum)),
      maximumUnauthenticatedPerAddress_(std::max<std::int64_t>(1, perAddress)) {}

base::Expected<CompanionConnectionAdmission::Admission, CompanionConnectionAdmission::Refusal>
CompanionConnectionAdmission::admit(const base::Uuid& connectionID, std::string_view peerAddress,
                                    base::Clock::Duration now) {
  // Comes first, so a repeated id neither replaces the existing lease nor counts as an open.
  if (leases_.count(connectionID) != 0) return base::unexpected(Refusal::duplicateID);
  // Counted before the limits are tested, so refused attempts weigh on the address too.
  recordOpen(peerAddress, now);
  // Tested before eviction, so an address at its own limit can't displace another lease. With a
  // limit of 4, a fifth unauthenticated connection is refused.
  if (unauthenticatedCount(peerAddress) >= maximumUnauthenticatedPerAddress_) {
    return base::unexpected(Refusal::addressLimit);
  }
  std::optional<base::Uuid> evicted;
  if (static_cast<std::int64_t>(leases_.size()) >= maximumConcurrentConnections_) {
    evicted = evictionCandidate(now);
    // Happens when every lease is authenticated, as those are never candidates.
    if (!evicted) return base::unexpected(Refusal::concurrentLimit);
    leases_.erase(*evicted);
  }
  Lease& lease = leases_[connectionID];
  lease.peerAddress = std::string(peerAddress);
  lease.admissionOrder = ++nextAdmissionOrder_;
  Deadline deadline = renew(connectionID, lease, HandshakePhase::awaitingInitialMessage);
  // The count mirrors the size of leases_ and must be stored again after each insertion or
  // removal.
  activeConnectionCount_ = static_cast<std::int64_t>(leases_.size());
  return Admission{deadline, evicted};
}

std::int64_t CompanionConnectionAdmission::unauthenticatedCount(std::string_view peerAddress) const {
  return std::count_if(leases_.begin(), leases_.end(), [&](const auto& entry) {
    return entry.second.phase != HandshakePhase::authenticated && entry.second.peerAddress == peerAddress;
  });
}

// Lower goes first; no rank means the lease can't be evicted.
std::optional<int> CompanionConnectionAdmission::evictionRank(const Lease& lease) {
  if (lease.phase == HandshakePhase::authenticated) return std::nullopt;
  // A wrong code proves nothing, so only an accepted one counts.
  return lease.completedPairing ? 1 : 0;
}

// A tie-breaker in which lower goes first. A silent peer whose hello grace is over ranks 0, one
// that has sent bytes 1, and one past its challenge grace 2. Peers still within a grace rank 3,
// below only pairing among the unauthenticated.
int CompanionConnectionAdmission::phaseRank(const Lease& lease, base::Clock::Duration now) {
  switch (lease.phase) {
    case HandshakePhase::awaitingInitialMessage:
      // Still waiting for our hello, or still answering it.
      if (!lease.helloSentAt || now - *lease.helloSentAt < kHelloAnswerGrace) return 3;
      return lease.hasSentBytes ? 1 : 0;
    case HandshakePhase::awaitingAuthentication:
      if (lease.challengeSentAt && now - *lease.challengeSentAt < kChallengeAnswerGrace) return 3;
      return 2;
    case HandshakePhase::pairing: return 4;
    case HandshakePhase::authenticated: return 5;
  }
  return 0;
}

double CompanionConnectionAdmission::decayed(const RecentOpens& opens, base::Clock::Duration now) {
  // A time earlier than the last open counts as no time passed; a negative span would make the
  // count grow.
  const auto elapsed = std::max(now - opens.at, base::Clock::Duration::zero());
  // The count halves with each half-life: 4 opens are worth 1 after two of them.
  return opens.count * std::exp2(-std::chrono::duration<double>(elapsed) /
                                 std::chrono::duration<double>(kRecentOpensHalfLife));
}

void CompanionConnectionAdmission::recordOpen(std::string_view peerAddress, base::Clock::Duration now) {
  // Keeps the map from growing with addresses long gone; a single open drops below the threshold
  // after about 6.7 half-lives. The current address is spared because it is updated next.
  std::erase_if(recentOpens_, [&](const auto& entry) {
    return entry.first != peerAddress && decayed(entry.second, now) < kForgottenOpens;
  });
  auto found = recentOpens_.find(peerAddress);
  if (found == recentOpens_.end()) found = recentOpens_.emplace(std::string(peerAddress), RecentOpens{}).first;
  // The old count is brought up to now before adding one: 3 opens a half-life ago become 2.5.
  found->second = RecentOpens{decayed(found->second, now) + 1, now};
}

// The lowest rank; within it the address that opened the most lately, then
// the one holding the most unauthenticated leases, then the lowest phase,
// then the oldest lease.
std::optional<base::Uuid> CompanionConnectionAdmission::evictionCandidate(base::Clock::Duration now) const {
  // The keys are views into the leases, valid because leases_ doesn't change during this call.
  std::map<std::string_view, std::int64_t> heldByAddress;
  for (const auto& [id, lease] : leases_) {
    if (lease.phase != HandshakePhase::authenticated) ++heldByAddress[lease.peerAddress];
  }
  // In whole connections: what is long past weighs nothing.
  auto opened = [&](const std::string& address) -> std::int64_t {
    auto found = recentOpens_.find(address);
    // Rounding lets addresses with nearly equal counts tie, so the later criteria decide; 0.4
    // becomes 0.
    return found == recentOpens_.end() ? 0 : std::llround(decayed(found->second, now));
  };
  using Key = std::tuple<int, std::int64_t, std::int64_t, int, std::uint64_t>;
  std::optional<Key> chosenKey;
  std::optional<base::Uuid> chosen;
  for (const auto& [id, lease] : leases_) {
    auto rank = evictionRank(lease);
    if (!rank) continue;
    // The two counts are negated because the smallest key wins: -3 sorts before -1, so the busier
    // address goes first. The admission order is unique, so no two keys are equal.
    Key key{*rank, -opened(lease.peerAddress), -heldByAddress[lease.peerAddress], phaseRank(lease, now),
            lease.admissionOrder};
    if (!chosenKey || key < *chosenKey) {
      chosenKey = key;
      chosen = id;
    }
  }
  return chosen;
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::transition(
    const base::Uuid& connectionID, std::initializer_list<HandshakePhase> allowed, HandshakePhase next) {
  auto found = leases_.find(connectionID);
  if (found == leases_.end()) return std::nullopt;
  // A step from a phase not allowed changes nothing, so a repeated message can't extend its
  // deadline.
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
  auto deadline = transition(connectionID, {HandshakePhase::pairing}, HandshakePhase::awaitingAuthentication);
  // The lease exists, since transition just found it, so the brackets don't create one. The mark
  // stays for the lease's lifetime and raises its eviction rank to 1.
  if (deadline) leases_[connectionID].completedPairing = true;
  return deadline;
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::recordAuthentication(
    const base::Uuid& connectionID) {
  auto deadline = transition(connectionID,
                             {HandshakePhase::awaitingInitialMessage, HandshakePhase::awaitingAuthentication,
                              HandshakePhase::pairing},
                             HandshakePhase::authenticated);
  // A device that reconnects often is no flooder.
  if (deadline) {
    auto opens = recentOpens_.find(leases_[connectionID].peerAddress);
    // Takes back one open, stopping at zero because decay may have left less than one: 0.7 becomes
    // 0, not -0.3.
    if (opens != recentOpens_.end()) opens->second.count = std::max(0.0, opens->second.count - 1);
  }
  return deadline;
}

void CompanionConnectionAdmission::recordBytes(const base::Uuid& connectionID) {
  if (auto found = leases_.find(connectionID); found != leases_.end()) found->second.hasSentBytes = true;
}

void CompanionConnectionAdmission::recordHelloSent(const base::Uuid& connectionID, base::Clock::Duration now) {
  if (auto found = leases_.find(connectionID); found != leases_.end()) found->second.helloSentAt = now;
}

std::optional<CompanionConnectionAdmission::Deadline> CompanionConnectionAdmission::recordAuthenticationChallenge(
    const base::Uuid& connectionID, base::Clock::Duration now) {
  auto found = leases_.find(connectionID);
  if (found == leases_.end() || found->second.phase == HandshakePhase::authenticated) return std::nullopt;
  // Stored even if the phase then stays the same, which restarts the answer grace. Only a lease
  // that was pairing gets a new deadline; an empty result doesn't mean the call had no effect.
  found->second.challengeSentAt = now;
  return transition(connectionID, {HandshakePhase::pairing}, HandshakePhase::awaitingAuthentication);
}

bool CompanionConnectionAdmission::release(const base::Uuid& connectionID) {
  bool existed = leases_.erase(connectionID) != 0;
  activeConnectionCount_ = static_cast<std::int64_t>(leases_.size());
  return existed;
}

// Recent opens and both counters are kept, so deadlines issued earlier can't match leases made
// afterwards.
void CompanionConnectionAdmission::releaseAll() {
  leases_.clear();
  activeConnectionCount_ = 0;
}

// An authenticated lease has no current deadline, not even the one returned on authentication.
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
  // The counter is shared by all leases, so a reused connection id still gets a generation that
  // older deadlines don't carry.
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
