/*
 * Checks a controller that switches launch at login through a service and publishes the resulting
 * status and last error. The fake service answers registration at once, but can hold back the
 * completion of an unregistration, which lets a test look at the controller in between. A change
 * first clears the old error, then asks the service, and afterwards publishes any new error before
 * the status it reads back.
 */
#include "app/companion_launch_at_login_controller.h"

#include <gtest/gtest.h>

#include <deque>

namespace tandrel::app {
namespace {

using Status = CompanionLaunchAtLoginStatus;

// A scripted service: each call takes its answer and the status it leaves.
class FakeLaunchAtLoginService final : public CompanionLaunchAtLoginServicing {
 public:
  std::int64_t statusValue = 0;
  std::optional<std::string> registerError;
  std::optional<std::string> unregisterError;
  // The status number a successful registration leaves behind; a test sets it to 2 for an entry
  // that still awaits approval.
  std::int64_t statusAfterRegister = 1;
  bool holdUnregister = false;  // the completion waits for completeUnregister()
  int registerCount = 0;
  int unregisterCount = 0;

  std::int64_t status() const override { return statusValue; }
  base::Expected<void, CompanionLaunchAtLoginError> registerLoginItem() override {
    ++registerCount;
    // A failure returns before statusValue is touched, so the controller reads back the state from
    // before the attempt.
    if (registerError) return base::unexpected(CompanionLaunchAtLoginError{*registerError});
    statusValue = statusAfterRegister;
    return {};
  }
  void unregister(UnregisterCompletion completion) override {
    ++unregisterCount;
    // Stored even when nothing is held back, so the immediate and the delayed path both end in
    // completeUnregister().
    pending_ = std::move(completion);
    if (!holdUnregister) completeUnregister();
  }
  void openSystemSettingsLoginItems() override {}

  void completeUnregister() {
    // pending_ is emptied before the call, so a completion that starts another unregistration does
    // not have its new entry wiped.
    auto completion = std::exchange(pending_, nullptr);
    if (unregisterError) {
      completion(base::unexpected(CompanionLaunchAtLoginError{*unregisterError}));
      return;
    }
    statusValue = 0;
    completion({});
  }

 private:
  UnregisterCompletion pending_;
};

TEST(CompanionLaunchAtLoginControllerTest, StatusFollowsTheServiceValueAndAboveThreeIsNotFound) {
  struct Case {
    std::int64_t value;
    Status status;
  };
  auto service = std::make_shared<FakeLaunchAtLoginService>();
  auto controller = CompanionLaunchAtLoginController::create(service);
  EXPECT_EQ(controller->status().value(), Status::disabled);
  EXPECT_EQ(controller->lastError().value(), std::nullopt);
  // Values 0 to 3 map one to one. Numbers outside that range, shown by 7 and -1, are reported as
  // notFound too.
  for (const Case& c : {Case{0, Status::disabled}, Case{1, Status::enabled}, Case{2, Status::requiresApproval},
                        Case{3, Status::notFound}, Case{7, Status::notFound}, Case{-1, Status::notFound}}) {
    SCOPED_TRACE(c.value);
    service->statusValue = c.value;
    controller->refresh();
    EXPECT_EQ(controller->status().value(), c.status);
  }
}

TEST(CompanionLaunchAtLoginControllerTest, EnablingThatAwaitsApprovalIsNoError) {
  auto service = std::make_shared<FakeLaunchAtLoginService>();
  // Registration succeeds, but the status read back is 2. The result is requiresApproval, and
  // lastError stays empty because the service reported no failure.
  service->statusAfterRegister = 2;
  auto controller = CompanionLaunchAtLoginController::create(service);
  bool done = false;
  controller->setEnabled(true, [&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(service->registerCount, 1);
  EXPECT_EQ(controller->status().value(), Status::requiresApproval);
  EXPECT_EQ(controller->lastError().value(), std::nullopt);
}

TEST(CompanionLaunchAtLoginControllerTest, AFailedChangePublishesItsErrorThenTheRefreshedStatus) {
  auto service = std::make_shared<FakeLaunchAtLoginService>();
  service->statusValue = 1;
  service->unregisterError = "Cannot delete the entry: Permission denied";
  // Holding the completion opens a gap in which done must still be false.
  service->holdUnregister = true;
  auto controller = CompanionLaunchAtLoginController::create(service);
  controller->refresh();

  std::vector<std::string> events;
  auto errors = controller->lastError().subscribe([&](const auto& error) { events.push_back("error " + error.value_or("none")); });
  auto statuses = controller->status().subscribe(
      [&](Status status) { events.push_back("status " + std::to_string(static_cast<int>(status))); });
  // Drops whatever subscribing and the earlier refresh reported, so the list holds only what
  // setEnabled() causes.
  events.clear();
  bool done = false;
  controller->setEnabled(false, [&] { done = true; });
  EXPECT_FALSE(done) << "waits for the service's completion";
  service->completeUnregister();
  EXPECT_TRUE(done);
  // The order is exact. The clearing and the status are published although neither value changes:
  // there was no error before, and the status was already 1.
  EXPECT_EQ(events, (std::vector<std::string>{"error none", "error Cannot delete the entry: Permission denied",
                                              "status 1"}));
  EXPECT_EQ(controller->status().value(), Status::enabled) << "the previous state stays";
}

TEST(CompanionLaunchAtLoginControllerTest, ASecondChangeClearsThePreviousErrorBeforeItStarts) {
  auto service = std::make_shared<FakeLaunchAtLoginService>();
  service->registerError = "Cannot write the entry";
  auto controller = CompanionLaunchAtLoginController::create(service);
  controller->setEnabled(true);
  ASSERT_EQ(controller->lastError().value(), "Cannot write the entry");
  EXPECT_EQ(controller->status().value(), Status::disabled);

  service->registerError.reset();
  // With the completion held, an empty lastError can only come from the start of the change, not
  // from its result.
  service->holdUnregister = true;
  controller->setEnabled(false);
  EXPECT_EQ(controller->lastError().value(), std::nullopt) << "cleared before the unregistration completes";
  service->completeUnregister();
  EXPECT_EQ(controller->lastError().value(), std::nullopt);
  EXPECT_EQ(service->unregisterCount, 1);
}

TEST(CompanionLaunchAtLoginControllerTest, ACompletionAfterTheControllerIsGoneIsIgnored) {
  auto service = std::make_shared<FakeLaunchAtLoginService>();
  service->holdUnregister = true;
  auto controller = CompanionLaunchAtLoginController::create(service);
  bool done = false;
  controller->setEnabled(false, [&] { done = true; });
  // The service still holds the completion at this point. Running it must neither keep the
  // controller alive nor call the caller's callback.
  controller.reset();
  service->completeUnregister();
  EXPECT_FALSE(done);
}

}  // namespace
}  // namespace tandrel::app
