/*
 * Tests the table of connection leases: who is admitted, which lease gives way when the table is
 * full, and how handshake steps replace one deadline with the next. Time is passed in as a
 * duration, so the tests choose the age of a hello or challenge without waiting. Most eviction
 * tests follow one path: admitFrom and openedBefore build the table and its history, bring moves a
 * lease to a handshake state, and a newcomer at kLater forces the choice. The later tests apply
 * steps to a single lease and check its phase, its generation and whether older deadlines have
 * gone stale.
 */
#include "network/companion_connection_admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::network {
namespace {

using Phase = CompanionConnectionAdmission::HandshakePhase;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Past the time a silent lease is given to answer its hello.
constexpr base::Clock::Duration kLater = CompanionConnectionAdmission::kHelloAnswerGrace + seconds(1);

// Only the last byte is set, so two IDs differ exactly when their numbers do. A test must keep the
// numbers of leases held at the same time apart, or admission is refused as a duplicate.
base::Uuid idNumber(std::uint8_t n) {
  base::Uuid id;
  id.bytes[15] = n;
  return id;
}

using Refusal = CompanionConnectionAdmission::Refusal;

// Each number its own peer address unless one is given.
std::optional<CompanionConnectionAdmission::Deadline> admitFrom(CompanionConnectionAdmission& admission,
                                                                std::uint8_t n, std::string address = "",
                                                                base::Clock::Duration now = {}) {
  // The address built from n keeps callers that give none clear of the limit per address, as long
  // as their numbers differ.
  if (address.empty()) address = "100.64.0." + std::to_string(n);
  auto admitted = admission.admit(idNumber(n), address, now);
  // The reason for the refusal is lost here; tests that check it call admit directly.
  if (!admitted) return std::nullopt;
  // Setting up a table must not push a lease out. A test that expects an eviction therefore calls
  // admit itself, since this check would fail.
  EXPECT_FALSE(admitted->evicted) << int(n);
  return admitted->deadline;
}

TEST(CompanionConnectionAdmission, AdmitsUpToTheMaximumWithFreshGenerations) {
  CompanionConnectionAdmission admission(8);
  for (std::uint8_t n = 1; n <= 8; ++n) {
    auto deadline = admitFrom(admission, n);
    ASSERT_TRUE(deadline) << int(n);
    // The first generation is 1, so on a new table the nth admission has generation n.
    EXPECT_EQ(*deadline, (CompanionConnectionAdmission::Deadline{idNumber(n), n, Phase::awaitingInitialMessage}));
    EXPECT_EQ(admission.activeConnectionCount(), n);
  }
  // Without this the ninth connection would evict an unauthenticated lease instead of being
  // refused. The eight steps take generations 9 to 16.
  for (std::uint8_t n = 1; n <= 8; ++n) ASSERT_TRUE(admission.recordAuthentication(idNumber(n)));
  auto refused = admission.admit(idNumber(9), "100.64.0.9", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Refusal::concurrentLimit) << "authenticated leases are never evicted";
  // nextGeneration reads as the last generation given out: 8 admissions and 8 authentications make
  // 16. The release below takes none, so the ninth lease gets 17.
  EXPECT_EQ(admission.nextGeneration(), 16u) << "a refusal takes no generation";
  EXPECT_TRUE(admission.release(idNumber(3)));
  EXPECT_EQ(admission.activeConnectionCount(), 7);
  auto ninth = admitFrom(admission, 9);
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->generation, 17u);
}

TEST(CompanionConnectionAdmission, OneAddressHoldsAtMostTwoUnauthenticatedLeases) {
  CompanionConnectionAdmission admission(8);
  ASSERT_TRUE(admitFrom(admission, 1, "100.64.0.30"));
  ASSERT_TRUE(admitFrom(admission, 2, "100.64.0.30"));
  // The table has room for eight and holds two, so only the limit per address can refuse this one.
  auto third = admission.admit(idNumber(3), "100.64.0.30", {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), Refusal::addressLimit);
  EXPECT_TRUE(admitFrom(admission, 4, "fd7a:115c:a1e0::30")) << "IPv6 is counted apart";
  EXPECT_TRUE(admitFrom(admission, 5, "100.64.0.31"));
  // An authenticated lease no longer counts against its address.
  ASSERT_TRUE(admission.recordAuthentication(idNumber(1)));
  // Lease 2 is the one unauthenticated lease left at this address, so lease 6 makes two again and
  // the next open, number 7, is refused.
  EXPECT_TRUE(admitFrom(admission, 6, "100.64.0.30"));
  EXPECT_FALSE(admission.admit(idNumber(7), "100.64.0.30", {}));
  // Leases 1, 2, 4, 5 and 6; the two refused opens, 3 and 7, left nothing behind.
  EXPECT_EQ(admission.activeConnectionCount(), 5);
}

// How far a held connection's handshake has come, at kLater.
enum class Held {
  withoutHello,  // its hello not yet sent
  answering,     // silent, its hello sent within the grace
  halfAnswered,  // likewise, with part of its first message
  silent,        // silent past the grace
  sentBytes,
  refused,
  pairing,
  paired,            // its code accepted
  challenged,        // its challenge unanswered past the grace
  challengeAnswering,  // its challenge sent within the grace, its hello long before
  authenticated
};

// Takes a lease just admitted at time zero to the state it should be in when the newcomer arrives
// at kLater. A hello or challenge stamped zero is then one second past the grace, and one stamped
// kLater minus 100 ms is 100 ms old.
void bring(CompanionConnectionAdmission& admission, const base::Uuid& id, Held held) {
  if (held != Held::withoutHello) {
    // challengeAnswering is left out on purpose of the recent ones: its hello is old and only its
    // challenge is new, which shows that the challenge is judged by its own time.
    const bool recent = held == Held::answering || held == Held::halfAnswered;
    admission.recordHelloSent(id, recent ? kLater - milliseconds(100) : base::Clock::Duration{});
  }
  switch (held) {
    case Held::withoutHello:
    case Held::answering:
    case Held::silent: return;
    case Held::halfAnswered:
    // halfAnswered and sentBytes take the same step here and differ only in the age of the hello
    // recorded above.
    case Held::sentBytes: admission.recordBytes(id); return;
    // A complete first message with no challenge after it stands for a refused one.
    case Held::refused: admission.recordBytes(id); EXPECT_TRUE(admission.recordInitialMessage(id)); return;
    case Held::pairing: EXPECT_TRUE(admission.recordPairingChallenge(id)); return;
    case Held::paired:
      EXPECT_TRUE(admission.recordPairingChallenge(id));
      EXPECT_TRUE(admission.recordPairingCompletion(id));
      return;
    case Held::challenged:
    case Held::challengeAnswering:
      EXPECT_TRUE(admission.recordInitialMessage(id));
      // The result is not checked because there is none to expect: after recordInitialMessage the
      // authentication deadline already runs, and the challenge gives no new one.
      admission.recordAuthenticationChallenge(
          id, held == Held::challenged ? base::Clock::Duration{} : kLater - milliseconds(100));
      return;
    case Held::authenticated: EXPECT_TRUE(admission.recordAuthentication(id)); return;
  }
}

// Every address opened one connection: what was proven, then the phase.
TEST(CompanionConnectionAdmission, AFullTableEvictsByWhatWasProvenThenThePhaseThenAge) {
  struct Lease {
    std::uint8_t n;
    const char* address;
    Held held;
  };
  struct Case {
    const char* name;
    std::vector<Lease> leases;      // in admission order; fills all 8
    std::optional<std::uint8_t> evicted;  // none: the newcomer is refused
  };
  constexpr Held S = Held::silent;
  constexpr Held A = Held::authenticated;
  const std::vector<Case> cases = {
      {"one address holds two",
       {{1, "100.64.0.1", S}, {2, "100.64.0.2", S}, {3, "100.64.0.3", S}, {4, "100.64.0.4", A},
        {5, "100.64.0.9", S}, {6, "100.64.0.9", S}, {7, "100.64.0.7", A}, {8, "100.64.0.8", A}},
       5},
      {"equal counts: the oldest",
       {{1, "100.64.0.1", A}, {2, "100.64.0.2", S}, {3, "100.64.0.3", S}, {4, "100.64.0.4", S},
        {5, "100.64.0.5", S}, {6, "100.64.0.6", S}, {7, "100.64.0.7", S}, {8, "100.64.0.8", S}},
       2},
      {"the only unauthenticated lease",
       {{1, "100.64.0.1", A}, {2, "100.64.0.2", A}, {3, "100.64.0.3", A}, {4, "100.64.0.4", A},
        {5, "100.64.0.5", A}, {6, "100.64.0.6", A}, {7, "100.64.0.7", A}, {8, "100.64.0.1", S}},
       8},
      {"one that sent nothing first, even the newest",
       {{1, "100.64.0.1", Held::sentBytes}, {2, "100.64.0.2", Held::refused}, {3, "100.64.0.3", Held::pairing},
        {4, "100.64.0.4", Held::challengeAnswering}, {5, "100.64.0.5", Held::authenticated},
        {6, "100.64.0.6", Held::paired}, {7, "100.64.0.7", Held::challenged}, {8, "100.64.0.8", Held::silent}},
       8},
      {"among those, the address holding the most before the oldest",
       {{1, "100.64.0.1", Held::silent}, {2, "100.64.0.2", Held::challengeAnswering}, {3, "100.64.0.2", Held::silent},
        {4, "100.64.0.4", Held::refused}, {5, "100.64.0.5", Held::silent}, {6, "100.64.0.6", Held::authenticated},
        {7, "100.64.0.7", Held::silent}, {8, "100.64.0.8", Held::pairing}},
       3},
      {"then one before its first complete message",
       {{1, "100.64.0.1", Held::refused}, {2, "100.64.0.2", Held::pairing}, {3, "100.64.0.3", Held::sentBytes},
        {4, "100.64.0.4", Held::challenged}, {5, "100.64.0.5", Held::sentBytes}, {6, "100.64.0.6", Held::refused},
        {7, "100.64.0.7", Held::paired}, {8, "100.64.0.8", Held::authenticated}},
       3},
      {"then one whose first message was refused",
       {{1, "100.64.0.1", Held::pairing}, {2, "100.64.0.2", Held::paired}, {3, "100.64.0.3", Held::challengeAnswering},
        {4, "100.64.0.4", Held::refused}, {5, "100.64.0.5", Held::authenticated}, {6, "100.64.0.6", Held::refused},
        {7, "100.64.0.7", Held::pairing}, {8, "100.64.0.8", Held::challengeAnswering}},
       4},
      {"or whose challenge went unanswered past the grace, like a refused one",
       {{1, "100.64.0.1", Held::pairing}, {2, "100.64.0.2", Held::paired}, {3, "100.64.0.3", Held::challenged},
        {4, "100.64.0.4", Held::refused}, {5, "100.64.0.5", Held::authenticated}, {6, "100.64.0.6", Held::challengeAnswering},
        {7, "100.64.0.7", Held::pairing}, {8, "100.64.0.8", Held::answering}},
       3},
      {"one still waiting for its hello or answering it after a refused one",
       {{1, "100.64.0.1", Held::withoutHello}, {2, "100.64.0.2", Held::answering}, {3, "100.64.0.3", Held::pairing},
        {4, "100.64.0.4", Held::challengeAnswering}, {5, "100.64.0.5", Held::refused}, {6, "100.64.0.6", Held::paired},
        {7, "100.64.0.7", Held::authenticated}, {8, "100.64.0.8", Held::halfAnswered}},
       5},
      {"one answering its challenge within the grace before one in pairing",
       {{1, "100.64.0.1", Held::pairing}, {2, "100.64.0.2", Held::paired}, {3, "100.64.0.3", Held::pairing},
        {4, "100.64.0.4", Held::challengeAnswering}, {5, "100.64.0.5", Held::authenticated},
        {6, "100.64.0.6", Held::pairing}, {7, "100.64.0.7", Held::authenticated}, {8, "100.64.0.8", Held::pairing}},
       4},
      {"one waiting in pairing before one whose code was accepted",
       {{1, "100.64.0.1", Held::paired}, {2, "100.64.0.2", Held::authenticated}, {3, "100.64.0.3", Held::pairing},
        {4, "100.64.0.4", Held::authenticated}, {5, "100.64.0.5", Held::paired}, {6, "100.64.0.6", Held::authenticated},
        {7, "100.64.0.7", Held::authenticated}, {8, "100.64.0.8", Held::pairing}},
       3},
      {"an accepted code when nothing else can go",
       {{1, "100.64.0.1", Held::authenticated}, {2, "100.64.0.2", Held::authenticated}, {3, "100.64.0.3", Held::paired},
        {4, "100.64.0.4", Held::authenticated}, {5, "100.64.0.5", Held::authenticated},
        {6, "100.64.0.6", Held::authenticated}, {7, "100.64.0.7", Held::authenticated},
        {8, "100.64.0.8", Held::authenticated}},
       3},
      {"unanswered challenges hold no place",
       {{1, "100.64.0.1", Held::authenticated}, {2, "100.64.0.2", Held::challenged}, {3, "100.64.0.3", Held::challenged},
        {4, "100.64.0.4", Held::challenged}, {5, "100.64.0.5", Held::authenticated}, {6, "100.64.0.6", Held::challenged},
        {7, "100.64.0.7", Held::challenged}, {8, "100.64.0.8", Held::authenticated}},
       2},
      {"nor do challenges within the grace when nothing else can go",
       {{1, "100.64.0.1", Held::challengeAnswering}, {2, "100.64.0.2", Held::authenticated},
        {3, "100.64.0.3", Held::challengeAnswering}, {4, "100.64.0.4", Held::authenticated},
        {5, "100.64.0.5", Held::authenticated}, {6, "100.64.0.6", Held::authenticated},
        {7, "100.64.0.7", Held::authenticated}, {8, "100.64.0.8", Held::authenticated}},
       1},
      {"authenticated ones are never evicted",
       {{1, "100.64.0.1", A}, {2, "100.64.0.2", A}, {3, "100.64.0.3", A}, {4, "100.64.0.4", A},
        {5, "100.64.0.5", A}, {6, "100.64.0.6", A}, {7, "100.64.0.7", A}, {8, "100.64.0.8", A}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionConnectionAdmission admission(8);
    for (const auto& lease : c.leases) {
      // All eight are admitted at time zero, so their order in the list is the only difference in
      // age between them.
      ASSERT_TRUE(admitFrom(admission, lease.n, lease.address));
      // The state is set before the next lease is admitted, since an authenticated lease must stop
      // counting against its address before another one opens from there.
      bring(admission, idNumber(lease.n), lease.held);
    }
    // The newcomer's address holds no lease, so a refusal can only come from the full table.
    auto admitted = admission.admit(idNumber(20), "100.64.0.20", kLater);
    if (!c.evicted) {
      ASSERT_FALSE(admitted);
      EXPECT_EQ(admitted.error(), Refusal::concurrentLimit);
      EXPECT_EQ(admission.activeConnectionCount(), 8);
      continue;
    }
    ASSERT_TRUE(admitted);
    // An empty evicted field also fails here, since an empty optional equals no ID.
    EXPECT_EQ(admitted->evicted, idNumber(*c.evicted));
    EXPECT_FALSE(admission.phase(idNumber(*c.evicted))) << "its lease is gone";
    // One lease left and one came in, so the table is full again.
    EXPECT_EQ(admission.activeConnectionCount(), 8);
  }
}

// Connections an address opened and closed before, authenticated or not.
void openedBefore(CompanionConnectionAdmission& admission, std::uint8_t firstID, int count,
                  const std::string& address, base::Clock::Duration at, bool authenticated) {
  // Each connection is released before the next opens, so an address can build up three opens
  // without meeting its limit of two. The table needs one free place meanwhile, or admitFrom would
  // report an eviction.
  for (int i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint8_t>(firstID + i);
    // A failed ASSERT returns from this helper only; the calling test goes on.
    ASSERT_TRUE(admitFrom(admission, n, address, at));
    // Authentication has to come before the release, as afterwards there is no lease to record it
    // on.
    if (authenticated) {
      ASSERT_TRUE(admission.recordAuthentication(idNumber(n)));
    }
    ASSERT_TRUE(admission.release(idNumber(n)));
  }
}

// A device's address holds the oldest lease, seven nodes one each, all
// silent past the grace: nodes that reopen whatever closes lose their own
// leases first, what an address opened long ago weighs nothing, and a
// device's authenticated sessions are no flood.
TEST(CompanionConnectionAdmission, WithinARankTheAddressThatLatelyOpenedMostGoesFirst) {
  struct Case {
    const char* name;
    int deviceOpenedBefore;
    bool deviceAuthenticated;  // those earlier connections
    int nodeOpenedBefore;      // each node's address
    // Negative values lie before time zero, when the leases that stay are admitted.
    base::Clock::Duration nodeOpenedAt;
    std::uint8_t evicted;
  };
  // Counting the lease still held, a node in the first case has opened three times and the device
  // once, so the oldest node lease, 2, goes. In the third the device has four opens against two
  // and loses lease 1. In the last its three authenticated opens weigh nothing, which leaves one
  // against two.
  const std::vector<Case> cases = {
      {"nodes that opened more just now: a node's, not the older device's", 0, false, 2, {}, 2},
      {"two minutes ago: the oldest, the device's", 0, false, 2, -seconds(120), 1},
      {"a device that opened more without authenticating: its own", 3, false, 1, {}, 1},
      {"a device whose earlier sessions authenticated: a node's", 3, true, 1, {}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionConnectionAdmission admission(8);
    openedBefore(admission, 10, c.deviceOpenedBefore, "100.64.0.1", {}, c.deviceAuthenticated);
    ASSERT_TRUE(admitFrom(admission, 1, "100.64.0.1"));
    for (std::uint8_t n = 2; n <= 8; ++n) {
      const std::string address = "100.64.1." + std::to_string(n);
      // Earlier connections take numbers from 30 for n = 2 up to 91 for n = 8, clear of the leases
      // 1 to 8, the device's 10 to 12 and the newcomer's 200. Times do not rise from call to call:
      // with -120 s, node 3's earlier opens are recorded after node 2's lease at zero.
      openedBefore(admission, static_cast<std::uint8_t>(10 * n + 10), c.nodeOpenedBefore, address, c.nodeOpenedAt,
                   false);
      ASSERT_TRUE(admitFrom(admission, n, address));
    }
    // The same old hello for every lease puts all eight in one rank, so only the opens of their
    // addresses and their age can decide.
    for (std::uint8_t n = 1; n <= 8; ++n) admission.recordHelloSent(idNumber(n), {});
    auto admitted = admission.admit(idNumber(200), "100.64.1.200", kLater);
    ASSERT_TRUE(admitted);
    EXPECT_EQ(admitted->evicted, idNumber(c.evicted));
  }
}

// A device at 100.64.0.1 holds the oldest lease and seven nodes the rest,
// one or two per address: among leases that proved nothing, addresses that
// reopen or crowd lose theirs before a device that opened once, whatever
// the phases; what was proven (an accepted code, an authentication) comes
// before any address's behaviour.
TEST(CompanionConnectionAdmission, AmongTheUnprovenTheAddressComesBeforeThePhase) {
  struct Case {
    const char* name;
    Held device;
    int deviceOpenedBefore;  // and closed, unauthenticated
    Held node;
    int nodeOpenedBefore;  // per address
    int perNodeAddress;
    bool deviceEvicted;
  };
  // In each case the device's lease is the oldest, so age alone would evict it. Where a node goes
  // instead, its address has opened more or holds two leases. Only an accepted code or an
  // authentication on the nodes' side turns this round, and then the device in pairing goes,
  // though it opened once.
  const std::vector<Case> cases = {
      {"nodes reopening and waiting in pairing, a device answering its hello", Held::answering, 0, Held::pairing, 2, 1,
       false},
      {"nodes crowding in pairing, two each, a device answering its hello", Held::answering, 0, Held::pairing, 0, 2,
       false},
      {"a person typing the code at a device that opened once, nodes reopening", Held::pairing, 0, Held::answering, 2,
       1, false},
      {"nodes leaving their challenge unanswered, a device answering its hello", Held::answering, 0, Held::challenged,
       2, 1, false},
      {"nodes reopening within their challenge's grace, a device answering its hello", Held::answering, 0,
       Held::challengeAnswering, 2, 1, false},
      {"nodes crowding within their challenge's grace, a person typing the code", Held::pairing, 0,
       Held::challengeAnswering, 0, 2, false},
      {"the same behaviour: the phase decides", Held::silent, 0, Held::pairing, 0, 1, true},
      {"a device that reopened more than the nodes loses its own", Held::answering, 3, Held::pairing, 0, 1, true},
      {"an accepted code outweighs crowding", Held::pairing, 0, Held::paired, 2, 2, true},
      {"authenticated ones stay, however their address opened", Held::pairing, 0, Held::authenticated, 3, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionConnectionAdmission admission(8);
    openedBefore(admission, 10, c.deviceOpenedBefore, "100.64.0.1", {}, false);
    ASSERT_TRUE(admitFrom(admission, 1, "100.64.0.1"));
    bring(admission, idNumber(1), c.device);
    for (std::uint8_t n = 2; n <= 8; ++n) {
      // With two leases per address, n / 2 pairs them: 2 and 3 share node 1, 4 and 5 node 2, 6 and
      // 7 node 3, and 8 is alone at node 4.
      const int node = c.perNodeAddress == 1 ? n : n / 2;
      const std::string address = "100.64.1." + std::to_string(node);
      // The even n is the first of its pair. Running this for the odd one too would double the
      // opens of that address and reuse the same numbers.
      if (c.perNodeAddress == 1 || n % 2 == 0) {  // once per address
        openedBefore(admission, static_cast<std::uint8_t>(20 + 10 * node), c.nodeOpenedBefore, address, {}, false);
      }
      ASSERT_TRUE(admitFrom(admission, n, address));
      bring(admission, idNumber(n), c.node);
    }
    auto admitted = admission.admit(idNumber(200), "100.64.1.200", kLater);
    ASSERT_TRUE(admitted);
    ASSERT_TRUE(admitted->evicted);
    // Only whether the device lost its lease is checked, not which node did.
    EXPECT_EQ(*admitted->evicted == idNumber(1), c.deviceEvicted);
  }
}

// A refused open counts as well: an address reopening at its limit makes
// its own leases the first to go.
TEST(CompanionConnectionAdmission, RefusedOpensCountAsOpens) {
  CompanionConnectionAdmission admission(8);
  openedBefore(admission, 11, 2, "100.64.0.1", {}, false);
  for (std::uint8_t n = 1; n <= 6; ++n) ASSERT_TRUE(admitFrom(admission, n));
  ASSERT_TRUE(admitFrom(admission, 7, "100.64.0.30"));
  ASSERT_TRUE(admitFrom(admission, 8, "100.64.0.30"));
  // The address already holds two unauthenticated leases, so all three opens are refused and only
  // the count of opens grows.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(admission.admit(idNumber(9), "100.64.0.30", {}));
  ASSERT_TRUE(admission.recordAuthentication(idNumber(7)));
  for (std::uint8_t n = 1; n <= 8; ++n) admission.recordHelloSent(idNumber(n), {});
  // Each address holds one unauthenticated lease; 100.64.0.1 opened three,
  // 100.64.0.30 two, one of them authenticated, and was refused three.
  auto admitted = admission.admit(idNumber(20), "100.64.0.20", kLater);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(admitted->evicted, idNumber(8));
}

TEST(CompanionConnectionAdmission, AChallengeKeepsTheAuthenticationDeadlineAndEndsAPairing) {
  CompanionConnectionAdmission admission(8);
  ASSERT_TRUE(admitFrom(admission, 1));
  auto running = admission.recordInitialMessage(idNumber(1));
  ASSERT_TRUE(running);
  EXPECT_FALSE(admission.recordAuthenticationChallenge(idNumber(1), {})) << "no new deadline";
  // The deadline from the first message must stay valid, or a client could gain time by having a
  // challenge sent.
  EXPECT_TRUE(admission.isCurrent(*running)) << "the 15 s already running go on";

  // The session key ends any pairing on the connection: 15 s from now.
  ASSERT_TRUE(admitFrom(admission, 2));
  ASSERT_TRUE(admission.recordPairingChallenge(idNumber(2)));
  auto moved = admission.recordAuthenticationChallenge(idNumber(2), {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->phase, Phase::awaitingAuthentication);
  // Generations run 1 and 2 for the first lease, then 3 for the second admission, 4 for its
  // pairing and 5 for this move.
  EXPECT_EQ(moved->generation, admission.nextGeneration());

  // Unknown or authenticated: nothing changes.
  const auto generation = admission.nextGeneration();
  EXPECT_FALSE(admission.recordAuthenticationChallenge(idNumber(9), {}));
  ASSERT_TRUE(admission.recordAuthentication(idNumber(1)));
  EXPECT_FALSE(admission.recordAuthenticationChallenge(idNumber(1), {}));
  EXPECT_EQ(admission.phase(idNumber(1)), Phase::authenticated);
  // The one generation taken is that of the authentication; neither ignored challenge took any.
  EXPECT_EQ(admission.nextGeneration(), generation + 1);
}

TEST(CompanionConnectionAdmission, RefusesAnIdThatHoldsALease) {
  CompanionConnectionAdmission admission(8);
  ASSERT_TRUE(admitFrom(admission, 1));
  // A different address shows that the ID alone causes the refusal.
  auto again = admission.admit(idNumber(1), "100.64.0.50", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), Refusal::duplicateID);
  EXPECT_EQ(admission.activeConnectionCount(), 1);
  EXPECT_EQ(admission.nextGeneration(), 1u);
}

TEST(CompanionConnectionAdmission, MaximumIsAtLeastOne) {
  // Zero and a negative maximum are both raised to one, so a table can hold at least a single
  // lease.
  for (std::int64_t maximum : {0, -5}) {
    SCOPED_TRACE(maximum);
    CompanionConnectionAdmission admission(maximum);
    EXPECT_EQ(admission.maximumConcurrentConnections(), 1);
    EXPECT_TRUE(admitFrom(admission, 1));
    // An unauthenticated first lease would be evicted for the second, which would then be
    // admitted.
    EXPECT_TRUE(admission.recordAuthentication(idNumber(1)));
    EXPECT_FALSE(admitFrom(admission, 2));
  }
}

TEST(CompanionConnectionAdmission, ReleaseSaysWhetherALeaseExisted) {
  CompanionConnectionAdmission admission(8);
  EXPECT_FALSE(admission.release(idNumber(1)));
  ASSERT_TRUE(admitFrom(admission, 1));
  EXPECT_TRUE(admission.release(idNumber(1)));
  EXPECT_FALSE(admission.release(idNumber(1)));
  EXPECT_EQ(admission.activeConnectionCount(), 0);
}

// If the counter started again, a deadline kept from before releaseAll could match a later lease
// with the same ID and generation. Two admissions came before, so the next one gets 3.
TEST(CompanionConnectionAdmission, ReleaseAllKeepsTheGenerationCounter) {
  CompanionConnectionAdmission admission(8);
  ASSERT_TRUE(admitFrom(admission, 1));
  ASSERT_TRUE(admitFrom(admission, 2));
  admission.releaseAll();
  EXPECT_EQ(admission.activeConnectionCount(), 0);
  auto next = admitFrom(admission, 3);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, 3u);
}

enum class Step { initialMessage, pairingChallenge, pairingCompletion, authentication };

// Gives the four steps that need only an ID one signature, so a table can list them.
// recordAuthenticationChallenge also takes a time and has its own test above.
std::optional<CompanionConnectionAdmission::Deadline> apply(CompanionConnectionAdmission& admission, Step step,
                                                            const base::Uuid& id) {
  switch (step) {
    case Step::initialMessage: return admission.recordInitialMessage(id);
    case Step::pairingChallenge: return admission.recordPairingChallenge(id);
    case Step::pairingCompletion: return admission.recordPairingCompletion(id);
    case Step::authentication: return admission.recordAuthentication(id);
  }
  // Reached only for a value outside the enumerators, since each case returns.
  return std::nullopt;
}

TEST(CompanionConnectionAdmission, PhaseSequences) {
  struct Case {
    const char* name;
    // Must be as long as moves: the loop below runs over steps and uses the same index in moves
    // without a bounds check.
    std::vector<Step> steps;
    // The phase after each step, or none when the step must be ignored.
    std::vector<std::optional<Phase>> moves;
    // Read from the table after the last step, which catches an ignored step that returned nothing
    // but still changed the phase.
    Phase finalPhase;
  };
  const std::vector<Case> cases = {
      {"authentication on a new connection",
       {Step::initialMessage, Step::authentication},
       {Phase::awaitingAuthentication, Phase::authenticated},
       Phase::authenticated},
      {"pairing first",
       {Step::pairingChallenge, Step::pairingCompletion, Step::authentication},
       {Phase::pairing, Phase::awaitingAuthentication, Phase::authenticated},
       Phase::authenticated},
      {"pairing after the first message",
       {Step::initialMessage, Step::pairingChallenge, Step::pairingCompletion},
       {Phase::awaitingAuthentication, Phase::pairing, Phase::awaitingAuthentication},
       Phase::awaitingAuthentication},
      {"first message while pairing is ignored",
       {Step::pairingChallenge, Step::initialMessage},
       {Phase::pairing, std::nullopt},
       Phase::pairing},
      {"second first message is ignored",
       {Step::initialMessage, Step::initialMessage},
       {Phase::awaitingAuthentication, std::nullopt},
       Phase::awaitingAuthentication},
      {"completion without a challenge is ignored",
       {Step::pairingCompletion},
       {std::nullopt},
       Phase::awaitingInitialMessage},
      {"second authentication is ignored",
       {Step::authentication, Step::authentication},
       {Phase::authenticated, std::nullopt},
       Phase::authenticated},
      {"nothing moves an authenticated connection",
       {Step::authentication, Step::initialMessage, Step::pairingChallenge, Step::pairingCompletion},
       {Phase::authenticated, std::nullopt, std::nullopt, std::nullopt},
       Phase::authenticated},
      {"authentication straight from pairing",
       {Step::pairingChallenge, Step::authentication},
       {Phase::pairing, Phase::authenticated},
       Phase::authenticated},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompanionConnectionAdmission admission(8);
    auto first = admitFrom(admission, 1);
    ASSERT_TRUE(first);
    std::uint64_t generation = first->generation;
    // Collects each deadline given out so far, so that a move is checked to end all of them and
    // not just the latest.
    std::vector<CompanionConnectionAdmission::Deadline> earlier{*first};
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      auto moved = apply(admission, c.steps[i], idNumber(1));
      if (!c.moves[i]) {
        EXPECT_FALSE(moved) << "step " << i;
        EXPECT_EQ(admission.nextGeneration(), generation) << "an ignored step takes no generation";
        continue;
      }
      ASSERT_TRUE(moved) << "step " << i;
      EXPECT_EQ(moved->phase, *c.moves[i]);
      // Each accepted step takes exactly one generation. For pairing first, admission is 1, the
      // challenge 2, the completion 3 and the authentication 4.
      EXPECT_EQ(moved->generation, ++generation);
      for (const auto& stale : earlier) EXPECT_FALSE(admission.isCurrent(stale)) << "step " << i;
      // Authentication returns a deadline that is not current even when new, as an authenticated
      // connection has nothing left to time out.
      EXPECT_EQ(admission.isCurrent(*moved), *c.moves[i] != Phase::authenticated);
      // Added only after the check above, which expects every deadline in the list to be stale.
      earlier.push_back(*moved);
    }
    EXPECT_EQ(admission.phase(idNumber(1)), c.finalPhase);
  }
}

TEST(CompanionConnectionAdmission, StepsForUnknownIdsChangeNothing) {
  CompanionConnectionAdmission admission(8);
  for (Step step : {Step::initialMessage, Step::pairingChallenge, Step::pairingCompletion, Step::authentication}) {
    EXPECT_FALSE(apply(admission, step, idNumber(7)));
  }
  EXPECT_EQ(admission.nextGeneration(), 0u);
  // Generation 0 and the first phase are what an unused table might hold by default, so this match
  // must fail for want of a lease.
  EXPECT_FALSE(admission.isCurrent({idNumber(7), 0, Phase::awaitingInitialMessage}));
}

TEST(CompanionConnectionAdmission, ReleasedLeaseMakesItsDeadlineStale) {
  CompanionConnectionAdmission admission(8);
  auto deadline = admitFrom(admission, 1);
  ASSERT_TRUE(deadline);
  ASSERT_TRUE(admission.release(idNumber(1)));
  // The deadline itself is unchanged; it goes stale because its lease is gone, so one that expires
  // after the release can be told from a live one.
  EXPECT_FALSE(admission.isCurrent(*deadline));
}

TEST(CompanionConnectionAdmission, PhaseNamesAreTheCaseNames) {
  // The texts are written out by hand, so renaming a phase means changing its string here as well.
  EXPECT_EQ(handshakePhaseName(Phase::awaitingInitialMessage), "awaitingInitialMessage");
  EXPECT_EQ(handshakePhaseName(Phase::awaitingAuthentication), "awaitingAuthentication");
  EXPECT_EQ(handshakePhaseName(Phase::pairing), "pairing");
  EXPECT_EQ(handshakePhaseName(Phase::authenticated), "authenticated");
}

}  // namespace
}  // namespace tandrel::network
