#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/expected.h"
#include "base/uuid.h"

namespace tandrel::network {

// The admission record of the listener: one lease per admitted connection,
// at most `maximumConcurrentConnections` of them, and the handshake phase
// each one is in. Every change of phase takes a new generation from one
// counter, so a deadline armed for an earlier phase can never close the
// connection. A plain value; the listener keeps it on its main executor.
//
// One peer address may hold only a few leases that have not authenticated,
// and when every lease is taken a newcomer evicts one. A lease is kept by
// what its holder has proven, not by what it has claimed: an authenticated
// one is never evicted, one whose pairing code was accepted goes last, and
// among all the others the address's behaviour comes before the phase. The
// first to go is from the address that lately opened the most connections
// that did not authenticate (a count that halves every
// `kRecentOpensHalfLife`), then from the address holding the most
// unauthenticated leases: nodes that reopen whatever closes, or crowd the
// table, lose their own leases, not those of a device that connected once,
// however long its person takes to type the code. Only then the phase: first
// one that has sent nothing, then one still before its first complete
// message, then one whose first message was refused or whose
// authenticationChallenge went unanswered, then one given time to answer (its
// hello or its challenge went out less than the grace ago: a device speaks
// only after our message has reached it), then one in pairing; then the
// oldest. Naming a paired fingerprint proves nothing (fingerprints are no
// secret), so a challenge protects only for `kChallengeAnswerGrace`. The
// newcomer is refused only when every lease is authenticated.
class CompanionConnectionAdmission {
 public:
  enum class HandshakePhase : std::uint8_t {
    awaitingInitialMessage,
    awaitingAuthentication,
    pairing,
    authenticated,
  };

  // The ticket of one armed timeout.
  struct Deadline {
    base::Uuid connectionID;
    std::uint64_t generation = 0;
    HandshakePhase phase = HandshakePhase::awaitingInitialMessage;

    bool operator==(const Deadline&) const = default;
  };

  enum class Refusal : std::uint8_t {
    duplicateID,
    concurrentLimit,  // every lease is authenticated or being authenticated
    addressLimit,     // the address holds its share of unauthenticated leases
  };

  struct Admission {
    Deadline deadline;
    std::optional<base::Uuid> evicted;  // released to make room; cancel it
  };

  static constexpr std::int64_t kStandardUnauthenticatedPerAddress = 2;
  // Longer than a round trip over a relayed tailnet path.
  static constexpr base::Clock::Duration kHelloAnswerGrace = std::chrono::seconds(2);
  static constexpr base::Clock::Duration kChallengeAnswerGrace = kHelloAnswerGrace;
  static constexpr base::Clock::Duration kRecentOpensHalfLife = std::chrono::seconds(10);

  // Both maximums are at least 1.
  explicit CompanionConnectionAdmission(std::int64_t maximumConcurrentConnections,
                                        std::int64_t maximumUnauthenticatedPerAddress =
                                            kStandardUnauthenticatedPerAddress);

  // `peerAddress` is the numeric host the connection comes from; `now` is
  // the continuous clock. Every call counts as an open by that address,
  // refused or not.
  base::Expected<Admission, Refusal> admit(const base::Uuid& connectionID, std::string_view peerAddress,
                                           base::Clock::Duration now);

  // Moves a lease whose phase is in `allowed` to `next`; none otherwise.
  std::optional<Deadline> transition(const base::Uuid& connectionID,
                                     std::initializer_list<HandshakePhase> allowed, HandshakePhase next);
  std::optional<Deadline> recordInitialMessage(const base::Uuid& connectionID);
  std::optional<Deadline> recordPairingChallenge(const base::Uuid& connectionID);
  std::optional<Deadline> recordPairingCompletion(const base::Uuid& connectionID);
  // Any phase but authenticated moves to authenticated, which has no timeout.
  std::optional<Deadline> recordAuthentication(const base::Uuid& connectionID);
  // Eviction ranking only. Bytes before the first message change no phase.
  void recordBytes(const base::Uuid& connectionID);
  // Eviction ranking only: when the hello was handed to the connection.
  void recordHelloSent(const base::Uuid& connectionID, base::Clock::Duration now);
  // Eviction ranking: when the challenge was handed to the connection. The
  // authentication deadline already running keeps running; from pairing,
  // where the key ends any further pairing on the connection, the lease
  // moves to awaitingAuthentication and gets that deadline (returned).
  std::optional<Deadline> recordAuthenticationChallenge(const base::Uuid& connectionID, base::Clock::Duration now);

  // Whether a lease existed.
  bool release(const base::Uuid& connectionID);
  void releaseAll();  // the generation counter keeps its value

  // The lease still has the deadline's generation and phase, and that phase
  // has a timeout.
  bool isCurrent(const Deadline& deadline) const;

  std::int64_t maximumConcurrentConnections() const { return maximumConcurrentConnections_; }
  std::int64_t activeConnectionCount() const { return activeConnectionCount_; }
  std::uint64_t nextGeneration() const { return nextGeneration_; }
  std::optional<HandshakePhase> phase(const base::Uuid& connectionID) const;

 private:
  struct Lease {
    std::uint64_t generation = 0;
    HandshakePhase phase = HandshakePhase::awaitingInitialMessage;
    std::string peerAddress;
    std::uint64_t admissionOrder = 0;  // smaller is older
    std::optional<base::Clock::Duration> helloSentAt;
    bool hasSentBytes = false;
    bool completedPairing = false;  // its code was accepted
    std::optional<base::Clock::Duration> challengeSentAt;
  };

  // Connections an address opened, each weighing less as it ages.
  struct RecentOpens {
    double count = 0;
    base::Clock::Duration at{};  // when `count` was last brought up to date
  };

  // Lower is evicted first; none: never evicted. Ranks what the holder has
  // proven; the address's behaviour comes after it, the phase after that.
  static std::optional<int> evictionRank(const Lease& lease);
  static int phaseRank(const Lease& lease, base::Clock::Duration now);
  static double decayed(const RecentOpens& opens, base::Clock::Duration now);
  void recordOpen(std::string_view peerAddress, base::Clock::Duration now);

  Deadline renew(const base::Uuid& connectionID, Lease& lease, HandshakePhase phase);
  std::int64_t unauthenticatedCount(std::string_view peerAddress) const;
  std::optional<base::Uuid> evictionCandidate(base::Clock::Duration now) const;

  std::int64_t maximumConcurrentConnections_;
  std::int64_t maximumUnauthenticatedPerAddress_;
  std::uint64_t nextAdmissionOrder_ = 0;
  std::int64_t activeConnectionCount_ = 0;  // always leases_.size()
  std::uint64_t nextGeneration_ = 0;        // last generation handed out
  std::map<base::Uuid, Lease> leases_;
  std::map<std::string, RecentOpens, std::less<>> recentOpens_;
};

// The case name, as logged.
std::string_view handshakePhaseName(CompanionConnectionAdmission::HandshakePhase phase);

}  // namespace tandrel::network
