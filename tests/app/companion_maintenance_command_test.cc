/*
 * Checks the command-line side of the companion: choosing a command from the options, asking a
 * running copy to show its pairing QR, and writing the status report. Calls to the running copy,
 * the process probe and the clock are passed in as functions, so the tests script the answers and
 * wait in virtual time. Replies are compared as whole JSON strings where key order and escaping
 * matter. Both the QR command and the status query use the probe to tell an absent companion from
 * one that runs without the control port.
 */
#include <gtest/gtest.h>

#include <deque>

#include "app/companion_maintenance_options.h"
#include "app/companion_pairing_qr_command.h"
#include "app/companion_status_report.h"

namespace tandrel::app {
namespace {

using namespace std::chrono_literals;
using Kind = MaintenanceDecision::Kind;

TEST(CompanionMaintenanceOptions, DecisionsFollowTheOptions) {
  const std::string unknownTail = ". Use --status, --enable-launch-at-login or --pairing-qr.";
  // Plain words, single-dash arguments and a bare "--" are ignored. The first unknown option is
  // the one reported, so "--status --b --c" names --b. The probe option is accepted alone but
  // counts as unknown beside another option, and repeating a known option changes nothing.
  struct Case {
    std::vector<const char*> argv;  // after the executable
    Kind kind;
    // Enabling launch at login is no kind of its own: it is a status command with this flag set,
    // so it ends in a report as well.
    bool enable;
    std::string message;  // of the usage error
  } cases[] = {
      {{}, Kind::startApp, false, ""},
      {{"--"}, Kind::startApp, false, ""},
      {{"x", "-v", "--"}, Kind::startApp, false, ""},
      {{"--screen-recording-probe"}, Kind::screenRecordingProbe, false, ""},
      {{"--bogus"}, Kind::usageError, false, "Unknown option --bogus" + unknownTail},
      {{"--status", "--b", "--c"}, Kind::usageError, false, "Unknown option --b" + unknownTail},
      {{"--screen-recording-probe", "--status"}, Kind::usageError, false,
       "Unknown option --screen-recording-probe" + unknownTail},
      {{"--status"}, Kind::status, false, ""},
      {{"--status", "x", "--status"}, Kind::status, false, ""},
      {{"--enable-launch-at-login"}, Kind::status, true, ""},
      {{"--status", "--enable-launch-at-login"}, Kind::status, true, ""},
      {{"--pairing-qr"}, Kind::pairingQR, false, ""},
      {{"--pairing-qr", "--pairing-qr"}, Kind::pairingQR, false, ""},
      {{"--pairing-qr", "--status"}, Kind::usageError, false, "--pairing-qr runs alone."},
      {{"--enable-launch-at-login", "--pairing-qr"}, Kind::usageError, false, "--pairing-qr runs alone."},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"/usr/bin/tandrel-companion"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    std::string name;
    for (auto* a : c.argv) name += std::string(a) + " ";
    SCOPED_TRACE(name);
    // The vector has no null pointer at its end, so the count alone tells where the arguments
    // stop.
    auto decision = decideMaintenanceCommand(commandOptions(static_cast<int>(argv.size()), argv.data()));
    EXPECT_EQ(decision.kind, c.kind);
    EXPECT_EQ(decision.enableLaunchAtLogin, c.enable);
    // usage is compared only for this kind; the message of the other cases is a blank placeholder.
    if (c.kind == Kind::usageError) {
      EXPECT_EQ(decision.usage, CompanionCommandReply::failure("unknownOption", c.message));
    }
  }
}

// A scripted running copy and a virtual clock for runPairingQR.
struct PairingQRScript {
  // Must hold at least one answer before the first send, because send reads the front without
  // checking.
  std::deque<base::Expected<std::string, CompanionControlSendFailure>> answers;  // the last one repeats
  std::optional<bool> running = false;
  // Moves only when the command sleeps, so a wait of 20 seconds takes no real time and sending
  // costs none.
  std::chrono::steady_clock::time_point now{};
  int sends = 0;

  // The functions hold this script's address, so it must stay in place for as long as they are
  // used.
  PairingQRCommandDependencies dependencies() {
    PairingQRCommandDependencies d;
    d.send = [this](CompanionControlRequest request, std::chrono::milliseconds timeout) {
      EXPECT_EQ(request, CompanionControlRequest::pairingQR);
      EXPECT_EQ(timeout, 5s);
      ++sends;
      auto answer = answers.front();
      // Keeping the last answer lets a single entry stand for a copy that never changes its reply,
      // however often it is asked.
      if (answers.size() > 1) answers.pop_front();
      return answer;
    };
    d.detectRunningCompanion = [this] { return running; };
    d.now = [this] { return now; };
    d.sleep = [this](std::chrono::milliseconds step) { now += step; };
    // The space in the path makes the notRunning message show that the command it suggests is put
    // in quotes.
    d.executable = "/opt/tandrel companion/bin/tandrel-companion";
    return d;
  }
};

base::Expected<std::string, CompanionControlSendFailure> failed(CompanionControlSendFailure failure) {
  return base::unexpected(failure);
}

// Only a window that is "shown" exits with 0. Keys the command does not know, like "x" in the
// first case, are dropped from the printed reply.
TEST(CompanionPairingQRCommand, EachAnswerGivesItsReplyAndExitCode) {
  const std::string starting = R"({"error":"starting","message":"s"})";
  // "starting" is retried, and so is a missing port unless the probe is sure that nothing runs.
  // Other answers end the command after one send. The 41 sends fit a pause of half a second: one
  // at once, then 40 more over 20 seconds.
  struct Case {
    const char* name;
    std::vector<base::Expected<std::string, CompanionControlSendFailure>> answers;
    // The probe's answer, where an empty value means it could not tell. That is handled like a
    // running copy, so the command retries and then reports outdatedInstance.
    std::optional<bool> running;
    std::string json;
    int exitCode;
    int sends;
  } cases[] = {
      {"shown", {std::string(R"({"expiresInSeconds":299,"window":"shown","x":1})")}, false,
       R"({"expiresInSeconds":299,"window":"shown"})", 0, 1},
      {"starting, then shown", {starting, starting, std::string(R"({"window":"shown"})")}, false,
       R"({"window":"shown"})", 0, 3},
      {"always starting: the last reply after 20 s", {starting}, false, R"({"error":"starting","message":"s"})", 1,
       41},
      {"an error reply", {std::string(R"({"error":"qrUnavailable","message":"m"})")}, false,
       R"({"error":"qrUnavailable","message":"m"})", 1, 1},
      {"a window that is not shown", {std::string(R"({"window":"hidden"})")}, false, R"({"window":"hidden"})", 1, 1},
      {"no reply", {failed(CompanionControlSendFailure::noReply)}, false,
       R"({"error":"noAnswer","message":"Tandrel Companion didn't answer. Try again in a few seconds."})", 1, 1},
      {"empty reply", {std::string()}, false,
       R"({"error":"noAnswer","message":"Tandrel Companion didn't answer. Try again in a few seconds."})", 1, 1},
      {"unreadable reply", {std::string("[1]")}, false,
       R"({"error":"noAnswer","message":"Tandrel Companion sent an unreadable answer."})", 1, 1},
      {"nothing runs", {failed(CompanionControlSendFailure::portNotFound)}, false,
       R"({"error":"notRunning","message":"Tandrel Companion isn't running. Open it with `\"/opt/tandrel companion/bin/tandrel-companion\"`, then run --pairing-qr again."})",
       1, 1},
      {"a copy runs without the port", {failed(CompanionControlSendFailure::portNotFound)}, true,
       R"({"error":"outdatedInstance","message":"Tandrel Companion is running an older version without --pairing-qr. Quit and reopen it so it runs this version. Over SSH, run this command with the desktop session's XDG_RUNTIME_DIR so it reaches that session."})",
       1, 41},
      {"cannot tell", {failed(CompanionControlSendFailure::portNotFound)}, std::nullopt,
       R"({"error":"outdatedInstance","message":"Tandrel Companion is running an older version without --pairing-qr. Quit and reopen it so it runs this version. Over SSH, run this command with the desktop session's XDG_RUNTIME_DIR so it reaches that session."})",
       1, 41},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingQRScript script;
    script.answers.assign(c.answers.begin(), c.answers.end());
    script.running = c.running;
    auto start = script.now;
    auto outcome = runPairingQR(script.dependencies());
    EXPECT_EQ(outcome.reply.jsonData(), c.json);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(script.sends, c.sends);
    // The limit is in virtual time and includes the last pause, so the retries may not run past 20
    // seconds.
    EXPECT_LE(script.now - start, 20s);
  }
}

// No running copy has answered in this report and the optional facts are unset, so each test adds
// just the ones it is about. The slash in the version is there to exercise the escaping.
CompanionStatusReport baseReport() {
  CompanionStatusReport report;
  report.launchAtLogin = "Disabled";
  report.serviceEnabled = true;
  report.port = 7420;
  report.tailnetAddresses = {"100.64.0.5", "fd7a:115c:a1e0::5"};
  report.screenRecordingGranted = true;
  report.accessibilityGranted = false;
  report.pairedClientCount = 2;
  report.version = "1.4/beta";
  return report;
}

TEST(CompanionStatusReport, WritesEveryKeySortedWithSlashesEscaped) {
  auto report = baseReport();
  // One streaming client and no active screen recording. As this process does have the permission,
  // the report concludes that the running copy needs a restart and writes restartPending.
  report.running = CompanionControlStatusReply{1, false};
  // The 700 milliseconds are cut off, not rounded: the report says 12:00:05Z.
  report.lastStreamStartedAt = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 5s + 700ms;
  report.screenSharingEnabled = true;
  report.registrationError = "a/b";
  // Keys come in alphabetical order and slashes are written as \/. tailnetAddress repeats the
  // first entry of tailnetAddresses.
  EXPECT_EQ(*report.json(),
            R"({"accessibility":"required","capabilities":["pairing-qr","self-restart"],"error":"a\/b",)"
            R"("lastStreamStartedAt":"2026-03-01T12:00:05Z","launchAtLogin":"Disabled","pairedClientCount":2,)"
            R"("port":7420,"restartPending":true,"screenRecording":"granted","screenSharingEnabled":true,)"
            R"("serviceEnabled":true,"streamingClientCount":1,"tailnetAddress":"100.64.0.5",)"
            R"("tailnetAddresses":["100.64.0.5","fd7a:115c:a1e0::5"],"version":"1.4\/beta"})");
}

TEST(CompanionStatusReport, ConditionalKeysAndFallbacks) {
  auto report = baseReport();
  // An empty list still writes both address keys, with "unavailable" as the single address and []
  // as the list.
  report.tailnetAddresses.clear();
  report.version.reset();
  auto json = *report.json();
  EXPECT_NE(json.find(R"("tailnetAddress":"unavailable","tailnetAddresses":[])"), std::string::npos);
  EXPECT_NE(json.find(R"("version":"unknown")"), std::string::npos);
  // These keys are left out when their value is unset, not written as null. The quotes around
  // error restrict that search to the key itself.
  for (const char* absent : {"streamingClientCount", "restartPending", "lastStreamStartedAt", "screenSharingEnabled",
                             "\"error\""}) {
    EXPECT_EQ(json.find(absent), std::string::npos) << absent;
  }
  // The running copy captures, or this process cannot: nothing pending.
  report.running = CompanionControlStatusReply{0, true};
  EXPECT_EQ(report.json()->find("restartPending"), std::string::npos);
  // A copy that does not say whether it records leaves the question open, and that is not enough
  // to claim a pending restart.
  report.running = CompanionControlStatusReply{0, std::nullopt};
  EXPECT_EQ(report.json()->find("restartPending"), std::string::npos);
  report.running = CompanionControlStatusReply{0, false};
  // The copy reports no recording, but without the permission here a restart would not help, so
  // the key stays away.
  report.screenRecordingGranted = false;
  EXPECT_EQ(report.json()->find("restartPending"), std::string::npos);
  // An explicit false is written out; only an unset value drops the key.
  report.screenSharingEnabled = false;
  EXPECT_NE(report.json()->find(R"("screenSharingEnabled":false)"), std::string::npos);
}

// Without a request to enable, the exit code is 0 even though launch at login is disabled. With
// one, the status has to be Enabled: a needed approval gives 1 although no error was recorded.
TEST(CompanionStatusReport, ExitCodeFollowsRegistration) {
  struct Case {
    const char* name;
    bool enable;
    std::string launchAtLogin;
    std::optional<std::string> error;
    int exitCode;
  } cases[] = {
      {"status only", false, "Disabled", {}, 0},
      {"enabled", true, "Enabled", {}, 0},
      {"needs approval", true, "Permission required in System Settings", {}, 1},
      {"registration failed", true, "Disabled", "Not a directory", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto report = baseReport();
    report.enableAsked = c.enable;
    report.launchAtLogin = c.launchAtLogin;
    report.registrationError = c.error;
    EXPECT_EQ(report.exitCode(), c.exitCode);
  }
}

TEST(CompanionStatusReport, LaunchAtLoginTexts) {
  // The report stores this text, not the status value, and exitCode() tells success from a needed
  // approval by it, so rewording one affects more than the display.
  EXPECT_EQ(launchAtLoginStatusText(CompanionLaunchAtLoginStatus::disabled), "Disabled");
  EXPECT_EQ(launchAtLoginStatusText(CompanionLaunchAtLoginStatus::enabled), "Enabled");
  EXPECT_EQ(launchAtLoginStatusText(CompanionLaunchAtLoginStatus::requiresApproval),
            "Permission required in System Settings");
  EXPECT_EQ(launchAtLoginStatusText(CompanionLaunchAtLoginStatus::notFound), "Installed application not found");
}

// Only a missing port together with a probe that is sure nothing runs counts as "no copy". Every
// other failed exchange leaves the state unknown, even if the probe says false.
TEST(QueryRunningStatus, CombinesTheExchangeWithTheProcessProbe) {
  struct Case {
    const char* name;
    base::Expected<std::string, CompanionControlSendFailure> answer;
    std::optional<bool> running;
    // An empty value means unknown, which differs from a reply with 0 clients: the latter states
    // that nobody is streaming.
    std::optional<CompanionControlStatusReply> expected;
  } cases[] = {
      {"a reply", std::string(R"({"streamingClientCount":2,"screenRecordingActive":true})"), false,
       CompanionControlStatusReply{2, true}},
      {"nothing runs", failed(CompanionControlSendFailure::portNotFound), false, CompanionControlStatusReply{0, {}}},
      {"a copy runs without the port", failed(CompanionControlSendFailure::portNotFound), true, std::nullopt},
      {"cannot tell", failed(CompanionControlSendFailure::portNotFound), std::nullopt, std::nullopt},
      {"no reply", failed(CompanionControlSendFailure::noReply), false, std::nullopt},
      {"empty reply", std::string(), false, std::nullopt},
      {"unreadable", std::string("{\"screenRecordingActive\":true}"), false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The exchange and the probe are handed in separately, and a readable reply wins: the first
    // case returns 2 clients although its probe says nothing runs. A reply without
    // streamingClientCount counts as unreadable.
    auto result = queryRunningStatus(
        [&](CompanionControlRequest request, std::chrono::milliseconds timeout) {
          EXPECT_EQ(request, CompanionControlRequest::status);
          EXPECT_EQ(timeout, 5s);
          return c.answer;
        },
        [&] { return c.running; });
    EXPECT_EQ(result, c.expected);
  }
}

}  // namespace
}  // namespace tandrel::app
