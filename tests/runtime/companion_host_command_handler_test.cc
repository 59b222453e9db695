// The runtime's system-command and wake-relay handlers on virtual time:
// what a device gets back, the capability rule, and work that is still
// queued when its session goes away.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/base/held_executor.h"
#include "fakes/runtime/fake_system_command_performer.h"
#include "fakes/runtime/fake_wake_relay_neighbours.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using protocol::CompanionSystemAction;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;

// The deleter does nothing, so a fixture member can be passed where shared ownership is expected.
// The executor must therefore outlive every copy of the pointer.
std::shared_ptr<base::Executor> unowned(base::Executor& executor) { return {&executor, [](base::Executor*) {}}; }

// Without an error the acknowledgement means success; with one it carries the text the device gets
// for the failure.
CompanionSecureMessage acknowledgement(const CompanionRequestID& id, std::optional<std::string> error = {}) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({id, std::move(error)});
}

// Puts a whole runtime in front of two queues that run nothing until released, one for system
// commands and one for the wake relay. Finishing a request takes two steps in this order:
// release() runs the waiting job, then harness_.run() lets the main executor deliver its answer.
// Tests act between the two steps to close a session at a chosen moment.
class HostCommandHandlerTest : public ::testing::Test {
 protected:
  // The lambda reads performer_, both queues and sender_, so they are declared above harness_ and
  // already exist when it is built. They are also destroyed after it, which the non-owning queue
  // pointers rely on.
  HostCommandHandlerTest()
      : harness_([this](CompanionServerRuntime::Dependencies& dependencies, base::ManualScheduler&) {
          dependencies.systemCommandPerformer = performer_;
          dependencies.systemCommandQueue = unowned(commandQueue_);
          dependencies.wakeRelayService = CompanionWakeRelayService::create(
              {unowned(relayQueue_), sender_,
               std::make_shared<testing::FakeWakeInterfaceSource>(
                   std::vector<AttachedIPv4Subnet>{{"eth0", {192, 168, 1, 20}, 24}})});
        }) {}

  // A session that negotiated every extension, the wake relay's included.
  RuntimeHarness::Device extensionSession() {
    // The single message expected here is the acceptance. Taking it now means that later reads in
    // a test start with nothing left over.
    auto device = harness_.connect();
    EXPECT_EQ(harness_.startSession(device, keys_, CompanionSecureMessage::sessionReadyWithCapabilityExtensions())
                  .size(),
              1u);
    return device;
  }

  protocol::CompanionWakeRelayTargetAuthorization target_{base::Uuid::random(), "aa:bb:cc:dd:ee:ff", "192.168.1.255",
                                                          9};
  // The hardware address is the one in target_, written with capitals and dashes instead of small
  // letters and colons. The relay test passes only if both spellings count as the same address.
  protocol::CompanionWakeRelayRequest request_{CompanionRequestID::random(), target_.targetMachineID,
                                               "AA-BB-CC-DD-EE-FF", "192.168.1.255", 9};

  // Replaces the session's allowlist and checks the acknowledgement straight away, as configuring
  // needs no queue. An empty expectedError means that the list was accepted.
  void configure(RuntimeHarness::Device& device, std::vector<protocol::CompanionWakeRelayTargetAuthorization> targets,
                 std::optional<std::string> expectedError = {}) {
    const auto id = CompanionRequestID::random();
    harness_.sendSecure(device, CompanionSecureMessage::make<Kind::configureWakeRelayAllowlist>({id, targets}));
    EXPECT_EQ(harness_.newSecure(device), std::vector{acknowledgement(id, expectedError)});
  }
  // Reads no reply, because the answer comes only after relayQueue_ is released.
  void relayRequest(RuntimeHarness::Device& device) {
    harness_.sendSecure(device, CompanionSecureMessage::make<Kind::wakeRelay>(request_));
  }

  std::shared_ptr<testing::FakeSystemCommandPerformer> performer_ =
      std::make_shared<testing::FakeSystemCommandPerformer>();
  testing::HeldExecutor commandQueue_;
  testing::HeldExecutor relayQueue_;
  std::shared_ptr<testing::FakeWakeDatagramSender> sender_ = std::make_shared<testing::FakeWakeDatagramSender>();
  RuntimeHarness harness_;
  // Has to follow harness_, which its initialiser calls.
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
};

TEST_F(HostCommandHandlerTest, CommandsRunOffTheMainExecutorWhichKeepsServing) {
  auto device = extensionSession();
  const auto lockID = CompanionRequestID::random();
  harness_.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>({lockID, CompanionSystemAction::lock}));
  // The command has been queued but not run: nothing may be performed while the main executor is
  // handling the message.
  EXPECT_EQ(commandQueue_.heldCount(), 1u);
  EXPECT_TRUE(performer_->performed().empty());

  // The command waits; other sessions are served meanwhile, while this
  // session's next message waits for the answer, so no second command queues.
  auto other = extensionSession();
  // Both sessions use the same device keys, so this also shows that the wait applies to a session
  // and not to its whole device.
  harness_.sendSecure(other, CompanionSecureMessage::ping(78));
  EXPECT_EQ(harness_.newSecure(other), std::vector{CompanionSecureMessage::pong(78)});
  harness_.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>(
                                  {CompanionRequestID::random(), CompanionSystemAction::sleep}));
  harness_.sendSecure(device, CompanionSecureMessage::ping(77));
  EXPECT_TRUE(harness_.newSecure(device).empty());
  EXPECT_EQ(commandQueue_.heldCount(), 1u);

  // Runs only the lock command. The run() after it sends the answer and hands over the session's
  // next message, which puts the sleep command on the queue; that is why a second release() is
  // needed.
  commandQueue_.release();
  harness_.run();
  EXPECT_EQ(performer_->performed(), std::vector{CompanionSystemAction::lock});
  auto replies = harness_.newSecure(device);
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0], acknowledgement(lockID));
  commandQueue_.release();
  harness_.run();
  EXPECT_EQ(performer_->performed(), (std::vector{CompanionSystemAction::lock, CompanionSystemAction::sleep}));
  auto rest = harness_.newSecure(device);
  // newSecure returns only what is new since the last read, so the two reads are joined to check
  // the overall order: lock's acknowledgement, sleep's acknowledgement, then the pong.
  replies.insert(replies.end(), rest.begin(), rest.end());
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[2], CompanionSecureMessage::pong(77)) << "after the second command answered";
}

TEST_F(HostCommandHandlerTest, FailuresCarryThePerformersText) {
  auto device = extensionSession();
  // The 1 given here is the number that appears in brackets in the text expected for logout.
  performer_->failWith(CompanionSystemAction::logout, CompanionSystemCommandError::failed(CompanionSystemAction::logout, 1));
  performer_->failWith(CompanionSystemAction::sleep,
                       CompanionSystemCommandError::unavailable(CompanionSystemAction::sleep, "no suspend here"));
  const struct {
    CompanionSystemAction action;
    std::optional<std::string> text;
  } cases[] = {
      {CompanionSystemAction::logout,
       "The system rejected logout (1). Check polkit permissions and the user session."},
      {CompanionSystemAction::sleep, "Action sleep unavailable: no suspend here"},
      {CompanionSystemAction::lock, std::nullopt},
  };
  // Each round finishes its command before the next is sent, since a second one would wait for the
  // first answer. Lock has no failure set, so its acknowledgement carries no error and shows that
  // earlier failures do not linger.
  for (const auto& row : cases) {
    const auto id = CompanionRequestID::random();
    harness_.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>({id, row.action}));
    commandQueue_.release();
    harness_.run();
    EXPECT_EQ(harness_.newSecure(device), std::vector{acknowledgement(id, row.text)});
  }
}

TEST_F(HostCommandHandlerTest, ACommandOfASessionClosedBeforeItsTurnIsNeverPerformed) {
  auto device = extensionSession();
  // Only the first of the 30 commands reaches the queue; the other 29 wait behind it in the
  // session and must vanish with it.
  for (int i = 0; i < 30; ++i) {
    harness_.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>(
                                    {CompanionRequestID::random(), CompanionSystemAction::sleep}));
  }
  EXPECT_EQ(commandQueue_.heldCount(), 1u) << "one command per session waits";
  const auto before = device.connection->sentMessages().size();
  // The job is already queued when the session closes, so closing cannot simply skip posting it.
  // It has to notice, once it is released, that its session is gone.
  harness_.runtime->connectionDidClose(device.id);
  harness_.run();
  commandQueue_.release();
  harness_.run();
  EXPECT_TRUE(performer_->performed().empty());
  EXPECT_EQ(device.connection->sentMessages().size(), before);

  // The runtime's stop drops a queued command the same way.
  auto next = extensionSession();
  harness_.sendSecure(next, CompanionSecureMessage::make<Kind::systemCommand>(
                                {CompanionRequestID::random(), CompanionSystemAction::logout}));
  // Here the whole runtime stops while the job is queued, and releasing the job afterwards must
  // still be harmless.
  harness_.runtime->stop();
  harness_.run();
  commandQueue_.release();
  harness_.run();
  EXPECT_TRUE(performer_->performed().empty());
}

// The close falls one step later than in the test before: the command has run, but its answer has
// not reached the main executor. The action cannot be taken back, so only the answer is dropped.
TEST_F(HostCommandHandlerTest, AnswerToASessionClosedWhileItRunsIsDropped) {
  auto device = extensionSession();
  harness_.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>(
                                  {CompanionRequestID::random(), CompanionSystemAction::lock}));
  const auto before = device.connection->sentMessages().size();
  commandQueue_.release();  // performed; the answer is on its way to the main executor
  harness_.runtime->connectionDidClose(device.id);
  harness_.run();
  EXPECT_EQ(performer_->performed(), std::vector{CompanionSystemAction::lock});
  EXPECT_EQ(device.connection->sentMessages().size(), before);
}

TEST_F(HostCommandHandlerTest, DisconnectAcknowledgesThenCloses) {
  auto device = extensionSession();
  const auto id = CompanionRequestID::random();
  // Holding completions separates handing the acknowledgement to the connection from its having
  // been sent. Closing on the first of these could cut off the acknowledgement.
  device.connection->holdSendCompletions(true);
  harness_.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>({id, CompanionSystemAction::disconnect}));
  EXPECT_EQ(harness_.newSecure(device), std::vector{acknowledgement(id)});
  EXPECT_FALSE(device.connection->isCancelled());  // the acknowledgement is still on its way
  EXPECT_TRUE(device.connection->completeNextSend());
  harness_.run();
  EXPECT_TRUE(device.connection->isCancelled());
  EXPECT_EQ(harness_.runtime->sessionCount(), 0u);
  // Disconnect is carried out by the runtime itself, so neither the command queue nor the
  // performer ever sees it.
  EXPECT_EQ(commandQueue_.heldCount(), 0u);
  EXPECT_TRUE(performer_->performed().empty());
}

// This harness gets none of the fixture's services. The command is still acknowledged, with an
// error and without waiting for any queue, so the device is not left without an answer.
TEST(HostCommandHandlerWithoutServicesTest, CommandsAreUnavailable) {
  RuntimeHarness harness;
  auto keys = harness.addPairedDevice();
  auto device = harness.connect();
  harness.startSession(device, keys, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
  const auto id = CompanionRequestID::random();
  harness.sendSecure(device, CompanionSecureMessage::make<Kind::systemCommand>({id, CompanionSystemAction::lock}));
  EXPECT_EQ(harness.newSecure(device),
            std::vector{acknowledgement(id, "Action lock unavailable: no system command service is running")});
}

TEST_F(HostCommandHandlerTest, RelaysAConfiguredTarget) {
  auto device = extensionSession();
  configure(device, {target_});
  relayRequest(device);
  EXPECT_TRUE(harness_.newSecure(device).empty());  // waits for the relay's queue
  relayQueue_.release();
  harness_.run();
  // The 102 equals the size of a Wake-on-LAN magic packet: 6 bytes of 0xFF plus 16 copies of the
  // 6-byte hardware address, 6 + 96.
  EXPECT_EQ(harness_.newSecure(device),
            std::vector{CompanionSecureMessage::make<Kind::wakeRelayResponse>(
                {request_.requestID, request_.targetMachineID, true, 102, std::nullopt})});
  ASSERT_EQ(sender_->sent().size(), 1u);
  EXPECT_EQ(sender_->sent()[0].address, "192.168.1.255");
}

TEST_F(HostCommandHandlerTest, RefusedConfigurationLeavesNoTargets) {
  auto device = extensionSession();
  configure(device, {target_});
  auto portZero = target_;
  portZero.port = 0;
  // The first list was accepted, so this refusal has something to remove. Keeping the old list
  // after a refused one would let the relay request below succeed.
  configure(device, {portZero}, "The Wake-on-LAN port is invalid.");
  relayRequest(device);
  relayQueue_.release();
  harness_.run();
  EXPECT_EQ(harness_.newSecure(device),
            std::vector{CompanionSecureMessage::make<Kind::wakeRelayResponse>(
                {request_.requestID, request_.targetMachineID, false, std::nullopt,
                 "The Wake-on-LAN target is not authorized for this session."})});
  EXPECT_TRUE(sender_->sent().empty());
}

TEST_F(HostCommandHandlerTest, ResetWhileARelayWaitsSendsAndAnswersNothing) {
  auto device = extensionSession();
  configure(device, {target_});
  relayRequest(device);
  // Makes sure the relay job really is waiting; otherwise the empty results below would prove
  // nothing.
  ASSERT_EQ(relayQueue_.heldCount(), 1u);
  const auto before = device.connection->sentMessages().size();
  harness_.runtime->connectionDidClose(device.id);
  harness_.run();
  relayQueue_.release();
  harness_.run();
  EXPECT_TRUE(sender_->sent().empty());
  EXPECT_EQ(device.connection->sentMessages().size(), before);
}

TEST_F(HostCommandHandlerTest, WakeRelayNeedsBothCapabilities) {
  // Each kind needs a session of its own, because sending either without the capabilities ends the
  // session with no answer.
  for (Kind kind : {Kind::wakeRelay, Kind::configureWakeRelayAllowlist}) {
    auto device = harness_.connect();
    harness_.startSession(device, keys_);  // base capabilities only
    harness_.sendSecure(device, kind == Kind::wakeRelay ? CompanionSecureMessage::make<Kind::wakeRelay>(request_)
                                                        : CompanionSecureMessage::make<Kind::configureWakeRelayAllowlist>(
                                                              {CompanionRequestID::random(), {target_}}));
    EXPECT_TRUE(harness_.newSecure(device).empty());
    EXPECT_TRUE(device.connection->isCancelled());
  }
  // The refusal comes before any work is queued, so the relay service never sees these requests.
  EXPECT_EQ(relayQueue_.heldCount(), 0u);
}

}  // namespace
}  // namespace tandrel::runtime
