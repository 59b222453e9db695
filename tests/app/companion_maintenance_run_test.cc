/*
 * Runs the maintenance options in process and checks the exit code, the printed text and how many
 * service factories were called. The fixture's factories share one counter, so a test can tell an
 * option refused up front from one that did work. The lambdas read the fixture's fields when
 * called, which lets a test change a permission or an error after construction and run again.
 * Output from successive runs in a test piles up in one string.
 */
#include <gtest/gtest.h>

#include "app/companion_maintenance_command.h"
#include "fakes/base/captured_log.h"
#include "fakes/base/in_memory_user_defaults.h"
#include "fakes/network/fake_tailnet_address_resolver.h"
#include "network/pairing_metadata_store.h"
#include "runtime/companion_stream_activity_store.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;

// Every service as a fake, counting what was built.
class MaintenanceRun : public ::testing::Test {
 protected:
  // The lambdas capture this, so services_ must not be used after the fixture is gone. The fields
  // they touch are declared below but are already initialised when this body runs.
  MaintenanceRun() {
    resolver_->setAddresses({{"100.64.0.9", "tailscale0"}});
    services_.screenRecordingProbe = [this] {
      ++built_;
      return probeGranted_;
    };
    services_.statusSources = [this] {
      ++built_;
      StatusCommandSources sources;
      sources.defaults = defaults_;
      sources.addresses = resolver_;
      // Read at call time, so a report made after a registration shows "Enabled".
      sources.launchAtLoginStatus = [this] { return loginStatus_; };
      // Counts the attempt even when it fails. Returns the error text on failure and leaves
      // loginStatus_ as it was; nullopt means success.
      sources.enableLaunchAtLogin = [this]() -> std::optional<std::string> {
        ++registrations_;
        if (registrationError_) return registrationError_;
        loginStatus_ = "Enabled";
        return std::nullopt;
      };
      sources.screenRecordingGranted = [] { return true; };
      sources.accessibilityGranted = [] { return true; };
      sources.version = "2.0";
      // No running status is supplied, so the report has to do without it: the status test still
      // expects port 59590 and serviceEnabled true.
      sources.runningStatus = [] { return std::optional<CompanionControlStatusReply>(); };
      sources.screenSharingEnabled = [] { return std::optional<bool>(); };
      return sources;
    };
    services_.pairingQR = [this] {
      ++built_;
      PairingQRCommandDependencies d;
      // Each send fails with portNotFound and the detection below answers false, which together
      // lead the pairing command to its "notRunning" error.
      d.send = [](CompanionControlRequest, std::chrono::milliseconds) {
        return base::Expected<std::string, CompanionControlSendFailure>(
            base::unexpected(CompanionControlSendFailure::portNotFound));
      };
      d.detectRunningCompanion = [] { return std::optional<bool>(false); };
      // Returns at once, so waiting inside the command costs the test no real time.
      d.sleep = [](std::chrono::milliseconds) {};
      d.executable = "/usr/bin/tandrel-companion";
      return d;
    };
    // Appends rather than replaces: a search after a second run can also match what the first run
    // printed.
    services_.writeOutput = [this](std::string_view text) { output_ += text; };
    services_.writeError = [this](std::string_view text) { error_ += text; };
  }

  // The value is the process exit code; nullopt means no maintenance option was given.
  std::optional<int> run(std::vector<std::string> options) {
    return CompanionMaintenanceCommand::runIfRequested(options, services_);
  }

  std::shared_ptr<testing::InMemoryUserDefaults> defaults_ = std::make_shared<testing::InMemoryUserDefaults>();
  std::shared_ptr<testing::FakeTailnetAddressResolver> resolver_ =
      std::make_shared<testing::FakeTailnetAddressResolver>();
  CompanionMaintenanceServices services_;
  bool probeGranted_ = true;
  std::string loginStatus_ = "Disabled";
  std::optional<std::string> registrationError_;
  int registrations_ = 0;
  // Counts calls of the three factories, not calls on the sources they return.
  int built_ = 0;
  std::string output_;
  std::string error_;
};

// The empty result must stay distinct from 0, which would mean that a command ran and succeeded.
TEST_F(MaintenanceRun, NoOptionsBuildsNothing) {
  EXPECT_EQ(run({}), std::nullopt);
  EXPECT_EQ(built_, 0);
  EXPECT_EQ(output_, "");
}

// The answer travels in the exit code alone: 0 for granted, 1 for not granted. The single output
// check at the end covers both runs.
TEST_F(MaintenanceRun, ProbePrintsNothing) {
  EXPECT_EQ(run({"--screen-recording-probe"}), 0);
  probeGranted_ = false;
  EXPECT_EQ(run({"--screen-recording-probe"}), 1);
  EXPECT_EQ(output_, "");
}

TEST_F(MaintenanceRun, UsageErrorsBuildNothing) {
  // 64 is the conventional EX_USAGE exit code. The error is still one JSON line on the normal
  // output.
  EXPECT_EQ(run({"--pairing-qr", "--status"}), 64);
  EXPECT_EQ(output_, "{\"error\":\"unknownOption\",\"message\":\"--pairing-qr runs alone.\"}\n");
  EXPECT_EQ(built_, 0);
}

TEST_F(MaintenanceRun, StatusReadsTheStoresOnce) {
  // The store writes to the same defaults_ object that the status sources read, so this start time
  // turns up in the report as 12:00:05Z.
  ASSERT_TRUE(runtime::CompanionStreamActivityStore(defaults_).recordStreamStarted(
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 5s));
  // The repeated option counts as one: a second report would break the exact comparison below.
  EXPECT_EQ(run({"--status", "--status"}), 0);
  // Compares the whole text, which pins the alphabetical key order, the lack of spaces and the
  // single closing newline.
  EXPECT_EQ(output_,
            R"({"accessibility":"granted","capabilities":["pairing-qr","self-restart"],)"
            R"("lastStreamStartedAt":"2026-03-01T12:00:05Z","launchAtLogin":"Disabled","pairedClientCount":0,)"
            R"("port":59590,"screenRecording":"granted","serviceEnabled":true,"tailnetAddress":"100.64.0.9",)"
            R"("tailnetAddresses":["100.64.0.9"],"version":"2.0"})"
            "\n");
  EXPECT_EQ(registrations_, 0);
}

// A command that reports leaves the settings to the running app: an
// unreadable paired-device list is logged, not copied aside.
TEST_F(MaintenanceRun, StatusWritesNothingForAnUnreadableList) {
  const std::string key(network::kPairedClientsDefaultsKey);
  // "[{" is cut-off JSON, so the list cannot be parsed and the count falls back to 0.
  ASSERT_TRUE(defaults_->setValue(key, base::toBytes("[{")));
  // Taken after the setup write, so the later comparison sees the command's own writes alone.
  const int writesBefore = defaults_->writeCount;
  testing::CapturedCategoryLog log("pairing");
  EXPECT_EQ(run({"--status"}), 0);
  EXPECT_NE(output_.find(R"("pairedClientCount":0)"), std::string::npos);
  EXPECT_EQ(defaults_->writeCount, writesBefore);
  EXPECT_FALSE(defaults_->value(network::unreadableCopyKey(key, 1)));
  EXPECT_EQ(log.lines().size(), 1u);
}

// The first run sets loginStatus_ to "Enabled"; the second finds it so, exits with 0 and registers
// nothing.
TEST_F(MaintenanceRun, EnablingRegistersOnlyWhenNotEnabled) {
  EXPECT_EQ(run({"--enable-launch-at-login"}), 0);
  EXPECT_EQ(registrations_, 1);
  EXPECT_NE(output_.find(R"("launchAtLogin":"Enabled")"), std::string::npos);
  EXPECT_EQ(run({"--enable-launch-at-login"}), 0);
  EXPECT_EQ(registrations_, 1);  // already enabled
}

// A failed registration exits with 1 but still prints a full status, with the error beside the
// unchanged "Disabled".
TEST_F(MaintenanceRun, FailedRegistrationPrintsTheStatusWithTheError) {
  registrationError_ = "Not a directory";
  EXPECT_EQ(run({"--enable-launch-at-login"}), 1);
  EXPECT_NE(output_.find(R"("error":"Not a directory")"), std::string::npos);
  EXPECT_NE(output_.find(R"("launchAtLogin":"Disabled")"), std::string::npos);
}

TEST_F(MaintenanceRun, PairingQRWithNothingRunning) {
  EXPECT_EQ(run({"--pairing-qr"}), 1);
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(output_.rfind("{\"error\":\"notRunning\"", 0), 0u);
  EXPECT_EQ(output_.back(), '\n');
}

}  // namespace
}  // namespace tandrel::app
