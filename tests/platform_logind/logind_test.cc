// The logind performer and lock reader against python3-dbusmock on private
// buses: what they call, what they read, and the texts of their failures.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/logind/logind_session_lock_reader.h"
#include "platform/logind/logind_system_command_performer.h"
#include "mock_logind.h"

namespace tandrel::platform {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionSystemAction;

constexpr const char* kMock = testing::MockLogind::kMock;
constexpr const char* kSessionPath = testing::MockLogind::kSessionPath;

// gtest builds a new fixture for each test, so every test gets its own buses and mock, and
// replaced methods, properties and call logs never carry over.
class LogindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_DBUSMOCK();
    mock_ = std::make_unique<testing::MockLogind>();
    // This must come before the pointers below are used: when the mock stops early its logind or
    // control may still be null. A fatal failure in SetUp also keeps the test body from running.
    ASSERT_TRUE(mock_->ok());
    logind_ = mock_->logind.get();
    control_ = mock_->control.get();
  }

  // The assertion ends only this helper. The calling test is marked failed but runs on.
  void replaceManagerMethod(const char* name, const char* in, const char* out, const std::string& code) {
    ASSERT_TRUE(mock_->replaceManagerMethod(name, in, out, code));
  }
  void setSessionProperty(const char* name, bool value) { ASSERT_TRUE(mock_->setSessionProperty(name, value)); }
  LogindOptions options(std::optional<std::string> sessionID = "c7") { return mock_->options(std::move(sessionID)); }
  // The default confirmation of 2 s has to outlast the locker that takes 400 ms in the lock test.
  // A test that expects no confirmation passes a shorter time, so that it does not wait the full 2
  // s.
  LogindSystemCommandPerformer performer(LogindOptions logind, std::chrono::milliseconds confirmation = 2s) {
    return LogindSystemCommandPerformer({std::move(logind), confirmation, 20ms});
  }
  // Turns "no error" into a word, so one string comparison covers both outcomes and a mismatch
  // prints the actual error text.
  static std::string failure(const std::optional<runtime::CompanionSystemCommandError>& error) {
    return error ? error->errorDescription() : "success";
  }

  std::unique_ptr<testing::MockLogind> mock_;
  // Both pointers are borrowed from mock_ and are valid only as long as it lives.
  testing::DBusMockService* logind_ = nullptr;
  DBusConnection* control_ = nullptr;
};

TEST_F(LogindTest, LockSucceedsOnlyOnceTheLockedHintTurnsTrue) {
  // logind's LockSession only asks a locker; without one nothing locks.
  EXPECT_EQ(failure(performer(options(), 300ms).perform(CompanionSystemAction::lock)),
            "Action lock unavailable: no screen locker confirmed the lock");
  // The request did go out, so the failure above comes from the missing hint and not from a call
  // that was never made.
  EXPECT_NE(logind_->callLog().find("LockSession \"c7\""), std::string::npos) << logind_->callLog();

  // A locker that takes a moment.
  replaceManagerMethod("LockSession", "s", "",
                       "from gi.repository import GLib\n"
                       "o = objects['/org/freedesktop/login1/session/' + args[0]]\n"
                       "GLib.timeout_add(400, lambda o=o: o.UpdateProperties('org.freedesktop.login1.Session', "
                       "{'LockedHint': dbus.Boolean(True)}) and False)");
  // The mock answers LockSession at once and sets the hint 400 ms later, so success here needs a
  // performer that keeps looking after the reply. The timer's lambda returns a false value, which
  // makes it fire once.
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::lock)), "success");
  EXPECT_EQ(LogindSessionLockReader(options()).currentSessionLockState(), true);
}

TEST_F(LogindTest, FindsItsSessionByProcessWithoutASessionID) {
  // The mock maps whatever process ID it is asked about to c7. That is why the log is checked
  // below for the ID that was really sent.
  replaceManagerMethod("GetSessionByPID", "u", "o", "ret = '/org/freedesktop/login1/session/c7'");
  replaceManagerMethod("LockSession", "s", "",
                       "objects['/org/freedesktop/login1/session/' + args[0]].UpdateProperties("
                       "'org.freedesktop.login1.Session', {'LockedHint': dbus.Boolean(True)})");
  EXPECT_EQ(failure(performer(options(std::nullopt)).perform(CompanionSystemAction::lock)), "success");
  const std::string log = logind_->callLog();
  // The process asked about must be this test's own, since the performer runs inside it.
  EXPECT_NE(log.find("GetSessionByPID " + std::to_string(::getpid())), std::string::npos) << log;
  EXPECT_NE(log.find("LockSession \"c7\""), std::string::npos) << log;
}

TEST_F(LogindTest, OutsideAnySessionUsesTheUsersGraphicalSession) {
  // No GetSessionByPID answer: logind's "auto" session stands in.
  ASSERT_TRUE(control_->call(kLogindService, kLogindPath, kMock, "AddSession", "ssusb", "auto", "seat0",
                             std::uint32_t{1000}, "user", 1));
  // No session manager runs on the session bus here, so logging out reaches logind, and the log
  // shows which session was chosen.
  EXPECT_EQ(failure(performer(options(std::nullopt)).perform(CompanionSystemAction::logout)), "success");
  EXPECT_NE(logind_->callLog().find("TerminateSession \"auto\""), std::string::npos) << logind_->callLog();
  // The reader takes the same fallback. It gives false, a known state, where a session that could
  // not be found would give nullopt.
  EXPECT_EQ(LogindSessionLockReader(options(std::nullopt)).currentSessionLockState(), false);
}

TEST_F(LogindTest, SleepSuspendsWhenLogindAllowsIt) {
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::sleep)), "success");
  const std::string log = logind_->callLog();
  // "Suspend False" cannot match the CanSuspend entry, because that call has no argument. Both
  // positions are asserted first: a missing Suspend would be npos, the largest value, and would
  // pass the order check.
  const auto asked = log.find("CanSuspend");
  const auto suspended = log.find("Suspend False");
  ASSERT_NE(asked, std::string::npos) << log;
  ASSERT_NE(suspended, std::string::npos) << log;
  EXPECT_LT(asked, suspended);
}

TEST_F(LogindTest, FailuresGiveTheirTexts) {
  // CanSuspend still allows sleep at this point, so the refusal comes from Suspend itself. The 13
  // in the text is EACCES, to which sd-bus maps AccessDenied.
  replaceManagerMethod("Suspend", "b", "",
                       "raise dbus.exceptions.DBusException('Access denied', "
                       "name='org.freedesktop.DBus.Error.AccessDenied')");
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::sleep)),
            "The system rejected sleep (13). Check polkit permissions and the user session.");

  replaceManagerMethod("CanSuspend", "", "s", "ret = 'na'");
  // The refused attempt above is already in the log. Another Suspend call would be logged after it
  // and move the last match, so an unchanged position shows that none was made.
  const auto attempts = logind_->callLog().rfind("Suspend False");
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::sleep)),
            "Action sleep unavailable: logind reports CanSuspend \"na\"");
  EXPECT_EQ(logind_->callLog().rfind("Suspend False"), attempts);  // not tried again

  replaceManagerMethod("LockSession", "s", "",
                       "raise dbus.exceptions.DBusException('no', name='org.freedesktop.login1.NoSuchSession')");
  // sd-bus maps logind's NoSuchSession to ENXIO.
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::lock)),
            "The system rejected lock (6). Check polkit permissions and the user session.");

  // Succeeds although the replacements for Suspend, CanSuspend and LockSession are still in place
  // and would make a lock or sleep fail.
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::disconnect)), "success");
}

TEST_F(LogindTest, WithoutLogindEveryActionIsUnavailable) {
  // A working bus on which nobody owns logind's name: connecting succeeds, and the bus itself
  // answers calls with ServiceUnknown.
  testing::PrivateDBus empty;
  ASSERT_TRUE(empty.ok());
  LogindOptions nowhere = options();
  nowhere.systemBusAddress = empty.address();
  for (auto action : {CompanionSystemAction::lock, CompanionSystemAction::sleep, CompanionSystemAction::logout}) {
    const std::string text = failure(performer(nowhere).perform(action));
    // Only the start and the error name are compared, which leaves room for the action's name
    // between them and the bus's own wording after them.
    EXPECT_TRUE(text.starts_with("Action ") && text.find(" unavailable: org.freedesktop.DBus.Error.ServiceUnknown") !=
                                                   std::string::npos)
        << text;
  }
  // An unreadable state is reported as unknown, not as unlocked.
  EXPECT_EQ(LogindSessionLockReader(nowhere).currentSessionLockState(), std::nullopt);
}

TEST_F(LogindTest, LogOutAsksTheSessionManagerAndTerminatesOnlyWithoutOne) {
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::logout)), "success");
  EXPECT_NE(logind_->callLog().find("TerminateSession \"c7\""), std::string::npos) << logind_->callLog();

  // From here on a session manager owns its name on the session bus. The first logout ran without
  // one, so the two halves differ in nothing else.
  testing::DBusMockService gnome(mock_->sessionBus, false,
                                 {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager"},
                                 "org.gnome.SessionManager");
  ASSERT_TRUE(gnome.ok());
  // control_ talks to the system bus, so adding a method to this mock needs a connection to the
  // session bus.
  auto session = DBusConnection::open(DBusConnection::Bus::session, mock_->sessionBus.address(), 10s);
  ASSERT_TRUE(session.hasValue());
  ASSERT_TRUE((*session)->call("org.gnome.SessionManager", "/org/gnome/SessionManager", kMock, "AddMethod", "sssss",
                               "org.gnome.SessionManager", "Logout", "u", "", ""));
  const auto terminations = logind_->callLog().find("TerminateSession");
  EXPECT_EQ(failure(performer(options()).perform(CompanionSystemAction::logout)), "success");
  EXPECT_NE(gnome.callLog().find("Logout 1"), std::string::npos) << gnome.callLog();
  // The search starts one past the first half's entry, so only a second termination would be
  // found. Had there been no first entry, npos + 1 wraps to 0 and the whole log is searched.
  EXPECT_EQ(logind_->callLog().find("TerminateSession", terminations + 1), std::string::npos);
}

TEST_F(LogindTest, LockStateFollowsTheLockedHintAndActive) {
  // One reader serves all the steps, so it has to notice each change and cannot keep its first
  // answer. The session counts as locked when the hint is set or when it is not active; only a
  // clear hint on an active session gives false.
  LogindSessionLockReader reader(options());
  EXPECT_EQ(reader.currentSessionLockState(), false);
  ASSERT_TRUE(control_->call(kLogindService, kSessionPath, kLogindSession, "SetLockedHint", "b", 1));
  EXPECT_EQ(reader.currentSessionLockState(), true);
  setSessionProperty("Active", false);
  EXPECT_EQ(reader.currentSessionLockState(), true);
  ASSERT_TRUE(control_->call(kLogindService, kSessionPath, kLogindSession, "SetLockedHint", "b", 0));
  EXPECT_EQ(reader.currentSessionLockState(), true);  // another session is in front
  setSessionProperty("Active", true);
  EXPECT_EQ(reader.currentSessionLockState(), false);

  // The mock has no session c99, so the state is unknown.
  EXPECT_EQ(LogindSessionLockReader(options("c99")).currentSessionLockState(), std::nullopt);
}

}  // namespace
}  // namespace tandrel::platform
