#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>

#include "base/uuid.h"

namespace tandrel::network {

// The admission record of the listener: one lease per admitted connection,
// at most `maximumConcurrentConnections` of them, and the handshake phase
// each one is in. Every change of phase takes a new generation from one
// counter, so a deadline armed for an earlier phase can never close the
// connection. A plain value; the listener keeps it on its main executor.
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

  // The maximum is at least 1.
  explicit CompanionConnectionAdmission(std::int64_t maximumConcurrentConnections);

  // None when the id already holds a lease or the limit is reached.
  std::optional<Deadline> admit(const base::Uuid& connectionID);

  // Moves a lease whose phase is in `allowed` to `next`; none otherwise.
  std::optional<Deadline> transition(const base::Uuid& connectionID,
                                     std::initializer_list<HandshakePhase> allowed, HandshakePhase next);
  std::optional<Deadline> recordInitialMessage(const base::Uuid& connectionID);
  std::optional<Deadline> recordPairingChallenge(const base::Uuid& connectionID);
  std::optional<Deadline> recordPairingCompletion(const base::Uuid& connectionID);
  // Any phase but authenticated moves to authenticated, which has no timeout.
  std::optional<Deadline> recordAuthentication(const base::Uuid& connectionID);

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
  };

  Deadline renew(const base::Uuid& connectionID, Lease& lease, HandshakePhase phase);

  std::int64_t maximumConcurrentConnections_;
  std::int64_t activeConnectionCount_ = 0;  // always leases_.size()
  std::uint64_t nextGeneration_ = 0;        // last generation handed out
  std::map<base::Uuid, Lease> leases_;
};

// The case name, as logged.
std::string_view handshakePhaseName(CompanionConnectionAdmission::HandshakePhase phase);

}  // namespace tandrel::network
