/*
 * Carries out a system command as blocking D-Bus calls and reports how it ended: an empty Outcome
 * is success, a value is the failure. perform() picks the method; locking, suspending and ending
 * the session go to logind on the system bus, while a log out first looks for a session manager on
 * the session bus. In lock(), sleep() and terminateSession() a failed D-Bus call ends the method
 * with its error, whereas logOut() goes on to terminateSession() when it finds no session manager
 * to ask.
 */
#include "platform/logind/logind_system_command_performer.h"

#include <array>
#include <cstdint>
#include <thread>

namespace tandrel::platform {
namespace {

using protocol::CompanionSystemAction;
using runtime::CompanionSystemCommandError;
using Outcome = std::optional<CompanionSystemCommandError>;

// A call that never reached a service that could answer is unavailable; a
// refusal carries the errno that the D-Bus error maps to.
CompanionSystemCommandError errorOf(CompanionSystemAction action, const DBusCallError& error) {
  if (error.isUnreachable) return CompanionSystemCommandError::unavailable(action, error.text());
  return CompanionSystemCommandError::failed(action, error.errorNumber);
}

// One row of the table that logOut() walks: the bus name to look for, the call to make on it and,
// in form, which arguments that call takes. A session manager whose logout takes other arguments
// needs a new Form and a matching case in logOut().
struct SessionManager {
  const char* service;
  const char* path;
  const char* interface;
  const char* member;
  enum class Form { noConfirmation, none, dialogAndSave } form;
};

// In the order they are tried; each asks the applications to save and quit.
constexpr std::array<SessionManager, 4> kSessionManagers = {{
    {"org.gnome.SessionManager", "/org/gnome/SessionManager", "org.gnome.SessionManager", "Logout",
     SessionManager::Form::noConfirmation},
    {"org.mate.SessionManager", "/org/mate/SessionManager", "org.mate.SessionManager", "Logout",
     SessionManager::Form::noConfirmation},
    {"org.kde.Shutdown", "/Shutdown", "org.kde.Shutdown", "logout", SessionManager::Form::none},
    {"org.xfce.SessionManager", "/org/xfce/SessionManager", "org.xfce.Session.Manager", "Logout",
     SessionManager::Form::dialogAndSave},
}};

// GNOME's and MATE's Logout mode 1: no confirmation dialog.
constexpr std::uint32_t kLogoutWithoutConfirmation = 1;

}  // namespace

Outcome LogindSystemCommandPerformer::perform(CompanionSystemAction action) {
  switch (action) {
    case CompanionSystemAction::lock:
      return lock();
    case CompanionSystemAction::logout:
      return logOut();
    case CompanionSystemAction::sleep:
      return sleep();
    case CompanionSystemAction::disconnect:
      // Nothing has to be asked of logind for this action, so it counts as done at once.
      return std::nullopt;
  }
  return std::nullopt;
}

Outcome LogindSystemCommandPerformer::lock() {
  constexpr auto action = CompanionSystemAction::lock;
  auto id = client_.sessionID();
  if (!id) {
    // The next command then looks the session up afresh.
    client_.forget();
    return errorOf(action, id.error());
  }
  auto bus = client_.systemBus();
  if (!bus) return errorOf(action, bus.error());
  auto locked = (*bus)->call(kLogindService, kLogindPath, kLogindManager, "LockSession", "s", id->c_str());
  if (!locked) return errorOf(action, locked.error());
  if (!waitForLockedHint()) {
    // The request itself was accepted, so there is no errno to pass on as a failure.
    return CompanionSystemCommandError::unavailable(action, "no screen locker confirmed the lock");
  }
  return std::nullopt;
}

// Polls until the hint is true or the deadline passes. A session, bus or property that cannot be
// read counts as not locked yet and is tried again on the next round.
bool LogindSystemCommandPerformer::waitForLockedHint() {
  const auto deadline = std::chrono::steady_clock::now() + options_.lockConfirmation;
  for (;;) {
    auto path = client_.sessionPath();
    auto bus = client_.systemBus();
    if (path && bus) {
      auto hint = (*bus)->booleanProperty(kLogindService, path->c_str(), kLogindSession, "LockedHint");
      if (hint && *hint) return true;
    }
    // Tested after the reading, so even a zero lockConfirmation gets one look. With 2000 ms and a
    // poll of 50 ms, a round that ends at 1990 ms still sleeps and reads once more at about 2040
    // ms before giving up.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(options_.confirmationPoll);
  }
}

Outcome LogindSystemCommandPerformer::sleep() {
  constexpr auto action = CompanionSystemAction::sleep;
  auto bus = client_.systemBus();
  if (!bus) return errorOf(action, bus.error());
  auto can = (*bus)->call(kLogindService, kLogindPath, kLogindManager, "CanSuspend", "");
  if (!can) return errorOf(action, can.error());
  auto answer = DBusConnection::readString(*can, 's');
  if (!answer) return errorOf(action, answer.error());
  // "challenge" would need an interactive authorisation, which fails below
  // with the refusal's status.
  if (*answer != "yes" && *answer != "challenge") {
    return CompanionSystemCommandError::unavailable(action, "logind reports CanSuspend \"" + *answer + "\"");
  }
  const int interactive = 0;
  // A "b" argument is passed to sd-bus as an int, hence the type of interactive; 0 keeps logind
  // from asking the user to authorise the call.
  auto suspended = (*bus)->call(kLogindService, kLogindPath, kLogindManager, "Suspend", "b", interactive);
  if (!suspended) return errorOf(action, suspended.error());
  return std::nullopt;
}

Outcome LogindSystemCommandPerformer::logOut() {
  constexpr auto action = CompanionSystemAction::logout;
  auto session = DBusConnection::open(DBusConnection::Bus::session, options_.logind.sessionBusAddress,
                                      options_.logind.callTimeout);
  if (session) {
    DBusConnection& bus = **session;
    for (const auto& manager : kSessionManagers) {
      auto owned = bus.hasOwner(manager.service);
      // A failed query is treated like a name without an owner: the next manager gets its turn.
      if (!owned || !*owned) continue;
      base::Expected<DBusReply, DBusCallError> reply = base::unexpected(DBusCallError{});
      switch (manager.form) {
        case SessionManager::Form::noConfirmation:
          reply = bus.call(manager.service, manager.path, manager.interface, manager.member, "u",
                           kLogoutWithoutConfirmation);
          break;
        case SessionManager::Form::none:
          reply = bus.call(manager.service, manager.path, manager.interface, manager.member, "");
          break;
        case SessionManager::Form::dialogAndSave:
          // The first flag asks for a dialog, the second allows saving the session: no dialog, but
          // save.
          reply = bus.call(manager.service, manager.path, manager.interface, manager.member, "bb", 0, 1);
          break;
      }
      // The first manager found decides. Its refusal is returned rather than passed on to the next
      // row or to terminateSession(), which would end applications that were still to save their
      // work.
      if (!reply) return errorOf(action, reply.error());
      return std::nullopt;
    }
  }
  // Reached when the session bus could not be opened or no listed manager was found on it.
  return terminateSession();
}

// Ends every process of the session without letting them save.
Outcome LogindSystemCommandPerformer::terminateSession() {
  constexpr auto action = CompanionSystemAction::logout;
  auto id = client_.sessionID();
  if (!id) {
    client_.forget();
    return errorOf(action, id.error());
  }
  auto bus = client_.systemBus();
  if (!bus) return errorOf(action, bus.error());
  auto ended = (*bus)->call(kLogindService, kLogindPath, kLogindManager, "TerminateSession", "s", id->c_str());
  if (!ended) return errorOf(action, ended.error());
  return std::nullopt;
}

}  // namespace tandrel::platform
