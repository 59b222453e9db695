/*
 * Turns two logind signals into handler calls on the main executor. start() creates a Loop and its
 * thread, which installs the signal matches, reports the result through a promise and then
 * alternates between processing the bus and sleeping in poll. The bus callbacks run on that thread
 * inside sd_bus_process and hand the handlers to post(). An event descriptor shares the poll with
 * the bus, so that the destructor can wake the thread; it must join the thread before it releases
 * the slots.
 */
#include "platform/logind/logind_workspace_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "base/log.h"

namespace tandrel::platform {
namespace {

const base::Logger kLog("workspace");

}  // namespace

struct LogindWorkspaceWatcher::Loop {
  Loop(LogindOptions options, base::Executor& mainExecutor, Handlers callbacks)
      : client(std::move(options)), main(mainExecutor), handlers(std::move(callbacks)),
        wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Loop() {
    if (wake >= 0) ::close(wake);
  }

  LogindClient client;  // the watcher thread only, after start
  base::Executor& main;
  const Handlers handlers;
  const int wake;
  std::atomic<bool> stopping{false};
  sd_bus_slot* sleepSlot = nullptr;
  sd_bus_slot* sessionSlot = nullptr;
  std::optional<bool> active;  // the session's last known Active
  std::thread thread;

  void post(const std::function<void()>& handler) {
    // Handlers are optional, and once stopping is set no further one is queued.
    if (!handler || stopping.load()) return;
    main.post(handler);
  }

  static int onPrepareForSleep(sd_bus_message* message, void* context, sd_bus_error*) {
    auto* loop = static_cast<Loop*>(context);
    int sleeping = 0;
    if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
    // The signal comes before the sleep with true and after it with false; the second is the
    // wake-up.
    if (sleeping == 0) loop->post(loop->handlers.didWake);
    return 0;
  }

  // PropertiesChanged(s interface, a{sv} changed, as invalidated): only the
  // session's Active turning true counts.
  static int onPropertiesChanged(sd_bus_message* message, void* context, sd_bus_error*) {
    auto* loop = static_cast<Loop*>(context);
    const char* interface = nullptr;
    if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kLogindSession) != 0) return 0;
    if (sd_bus_message_enter_container(message, 'a', "{sv}") < 0) return 0;
    std::optional<bool> active;
    while (sd_bus_message_enter_container(message, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(message, "s", &name) < 0) return 0;
      if (std::strcmp(name, "Active") == 0) {
        int value = 0;
        if (sd_bus_message_read(message, "v", "b", &value) < 0) return 0;
        active = value != 0;
      } else if (sd_bus_message_skip(message, "v") < 0) {
        return 0;
      }
      // An entry can be left only once its value has been read or skipped, which is why other
      // properties are skipped above.
      sd_bus_message_exit_container(message);
    }
    sd_bus_message_exit_container(message);
    if (!active) return 0;
    // An unknown earlier state counts as not active: none or false followed by true posts the
    // handler, true followed by true does not. A change to false is just stored, so that the next
    // true counts again.
    const bool turnedActive = *active && loop->active != true;
    loop->active = active;
    if (turnedActive) loop->post(loop->handlers.sessionDidBecomeActive);
    return 0;
  }

  base::Expected<void, std::string> install() {
    auto bus = client.systemBus();
    if (!bus) return base::unexpected(bus.error().text());
    sd_bus* raw = (*bus)->get();
    int result = sd_bus_match_signal(raw, &sleepSlot, kLogindService, kLogindPath, kLogindManager, "PrepareForSleep",
                                     &Loop::onPrepareForSleep, this);
    // Without the wake-up match start() fails; trouble with the session below is merely logged,
    // and wake-ups are still watched.
    if (result < 0) return base::unexpected(std::string("cannot watch for wake-ups: ") + std::strerror(-result));
    auto path = client.sessionPath();
    if (!path) {
      kLog.notice("No login session to watch: " + path.error().text());
      return {};
    }
    // Seeds the state, so that a later signal repeating true for a session already active is not
    // taken for a change.
    if (auto now = (*bus)->booleanProperty(kLogindService, path->c_str(), kLogindSession, "Active")) active = *now;
    result = sd_bus_match_signal(raw, &sessionSlot, kLogindService, path->c_str(), "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged", &Loop::onPropertiesChanged, this);
    if (result < 0) kLog.notice(std::string("Cannot watch the login session: ") + std::strerror(-result));
    return {};
  }

  void run() {
    while (!stopping.load()) {
      auto bus = client.systemBus();
      if (!bus) return;
      sd_bus* raw = (*bus)->get();
      int processed = 0;
      // Runs until nothing is left to process: messages already read into the bus's queue would
      // not make its descriptor readable, and poll could sleep on them.
      while ((processed = sd_bus_process(raw, nullptr)) > 0) {
      }
      if (processed < 0) {
        kLog.notice(std::string("Lost the system bus: ") + std::strerror(-processed));
        return;
      }
      pollfd descriptors[] = {{sd_bus_get_fd(raw), static_cast<short>(sd_bus_get_events(raw)), 0},
                              {wake, POLLIN, 0}};
      std::uint64_t timeout = 0;
      int wait = -1;
      // When the bus has a timeout pending, poll returns after a second at the latest so that
      // sd_bus_process can attend to it. Otherwise -1 sleeps until the bus or the wake descriptor
      // is ready.
      if (sd_bus_get_timeout(raw, &timeout) > 0 && timeout != UINT64_MAX) wait = 1000;
      if (::poll(descriptors, 2, wait) < 0 && errno != EINTR) return;
    }
  }
};

base::Expected<std::unique_ptr<LogindWorkspaceWatcher>, std::string> LogindWorkspaceWatcher::start(
    LogindOptions options, base::Executor& main, Handlers handlers) {
  auto loop = std::make_shared<Loop>(std::move(options), main, std::move(handlers));
  if (loop->wake < 0) return base::unexpected(std::string("cannot make an event descriptor: ") + std::strerror(errno));
  std::promise<base::Expected<void, std::string>> installed;
  auto result = installed.get_future();
  // The raw pointer stays valid because both the failure path below and the destructor join the
  // thread before letting go of the Loop.
  loop->thread = std::thread([raw = loop.get(), &installed] {
    auto outcome = raw->install();
    // Read before the outcome is moved into the promise.
    const bool ok = outcome.hasValue();
    installed.set_value(std::move(outcome));
    if (ok) raw->run();
  });
  auto outcome = result.get();
  if (!outcome) {
    // A thread that is still joinable when destroyed would terminate the process.
    loop->thread.join();
    return base::unexpected(outcome.error());
  }
  return std::unique_ptr<LogindWorkspaceWatcher>(new LogindWorkspaceWatcher(std::move(loop)));
}

LogindWorkspaceWatcher::~LogindWorkspaceWatcher() {
  // Set before the write, so that the thread finds it true when poll wakes. The descriptor is not
  // drained, so a write made just before poll still ends the wait.
  loop_->stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(loop_->wake, &one, sizeof one);
  if (loop_->thread.joinable()) loop_->thread.join();
  sd_bus_slot_unref(loop_->sleepSlot);
  sd_bus_slot_unref(loop_->sessionSlot);
}

}  // namespace tandrel::platform
