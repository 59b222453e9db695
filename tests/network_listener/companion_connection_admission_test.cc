#include "network/companion_connection_admission.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tandrel::network {
namespace {

using Phase = CompanionConnectionAdmission::HandshakePhase;

base::Uuid idNumber(std::uint8_t n) {
  base::Uuid id;
  id.bytes[15] = n;
  return id;
}

TEST(CompanionConnectionAdmission, AdmitsUpToTheMaximumWithFreshGenerations) {
  CompanionConnectionAdmission admission(8);
  for (std::uint8_t n = 1; n <= 8; ++n) {
    auto deadline = admission.admit(idNumber(n));
    ASSERT_TRUE(deadline) << int(n);
    EXPECT_EQ(*deadline, (CompanionConnectionAdmission::Deadline{idNumber(n), n, Phase::awaitingInitialMessage}));
    EXPECT_EQ(admission.activeConnectionCount(), n);
  }
  EXPECT_FALSE(admission.admit(idNumber(9)));
  EXPECT_EQ(admission.nextGeneration(), 8u) << "a refusal takes no generation";
  EXPECT_TRUE(admission.release(idNumber(3)));
  EXPECT_EQ(admission.activeConnectionCount(), 7);
  auto ninth = admission.admit(idNumber(9));
  ASSERT_TRUE(ninth);
  EXPECT_EQ(ninth->generation, 9u);
}

TEST(CompanionConnectionAdmission, RefusesAnIdThatHoldsALease) {
  CompanionConnectionAdmission admission(8);
  ASSERT_TRUE(admission.admit(idNumber(1)));
  EXPECT_FALSE(admission.admit(idNumber(1)));
  EXPECT_EQ(admission.activeConnectionCount(), 1);
  EXPECT_EQ(admission.nextGeneration(), 1u);
}

TEST(CompanionConnectionAdmission, MaximumIsAtLeastOne) {
  for (std::int64_t maximum : {0, -5}) {
    SCOPED_TRACE(maximum);
    CompanionConnectionAdmission admission(maximum);
    EXPECT_EQ(admission.maximumConcurrentConnections(), 1);
    EXPECT_TRUE(admission.admit(idNumber(1)));
    EXPECT_FALSE(admission.admit(idNumber(2)));
  }
}

TEST(CompanionConnectionAdmission, ReleaseSaysWhetherALeaseExisted) {
  CompanionConnectionAdmission admission(8);
  EXPECT_FALSE(admission.release(idNumber(1)));
  ASSERT_TRUE(admission.admit(idNumber(1)));
  EXPECT_TRUE(admission.release(idNumber(1)));
  EXPECT_FALSE(admission.release(idNumber(1)));
  EXPECT_EQ(admission.activeConnectionCount(), 0);
}

TEST(CompanionConnectionAdmission, ReleaseAllKeepsTheGenerationCounter) {
  CompanionConnectionAdmission admission(8);
  ASSERT_TRUE(admission.admit(idNumber(1)));
  ASSERT_TRUE(admission.admit(idNumber(2)));
  admission.releaseAll();
  EXPECT_EQ(admission.activeConnectionCount(), 0);
  auto next = admission.admit(idNumber(3));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->generation, 3u);
}

enum class Step { initialMessage, pairingChallenge, pairingCompletion, authentication };

std::optional<CompanionConnectionAdmission::Deadline> apply(CompanionConnectionAdmission& admission, Step step,
                                                            const base::Uuid& id) {
  switch (step) {
    case Step::initialMessage: return admission.recordInitialMessage(id);
    case Step::pairingChallenge: return admission.recordPairingChallenge(id);
    case Step::pairingCompletion: return admission.recordPairingCompletion(id);
    case Step::authentication: return admission.recordAuthentication(id);
  }
  return std::nullopt;
}

TEST(CompanionConnectionAdmission, PhaseSequences) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // The phase after each step, or none when the step must be ignored.
    std::vector<std::optional<Phase>> moves;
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
    auto first = admission.admit(idNumber(1));
    ASSERT_TRUE(first);
    std::uint64_t generation = first->generation;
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
      EXPECT_EQ(moved->generation, ++generation);
      for (const auto& stale : earlier) EXPECT_FALSE(admission.isCurrent(stale)) << "step " << i;
      EXPECT_EQ(admission.isCurrent(*moved), *c.moves[i] != Phase::authenticated);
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
  EXPECT_FALSE(admission.isCurrent({idNumber(7), 0, Phase::awaitingInitialMessage}));
}

TEST(CompanionConnectionAdmission, ReleasedLeaseMakesItsDeadlineStale) {
  CompanionConnectionAdmission admission(8);
  auto deadline = admission.admit(idNumber(1));
  ASSERT_TRUE(deadline);
  ASSERT_TRUE(admission.release(idNumber(1)));
  EXPECT_FALSE(admission.isCurrent(*deadline));
}

TEST(CompanionConnectionAdmission, PhaseNamesAreTheCaseNames) {
  EXPECT_EQ(handshakePhaseName(Phase::awaitingInitialMessage), "awaitingInitialMessage");
  EXPECT_EQ(handshakePhaseName(Phase::awaitingAuthentication), "awaitingAuthentication");
  EXPECT_EQ(handshakePhaseName(Phase::pairing), "pairing");
  EXPECT_EQ(handshakePhaseName(Phase::authenticated), "authenticated");
}

}  // namespace
}  // namespace tandrel::network
