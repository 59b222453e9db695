// A companion listener on real sockets, Avahi and the system's interface
// list, driven line by line over stdin, for tests that run it inside a
// network namespace. Every report is one stdout line:
//   state <status text> | active <n> | rejected <n> | bonjour <status> <name>
//   log <category> <level> <message> | ok <command> | start-error <text>
//   recovery yes|no

#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "network/companion_listener.h"
#include "platform/asio/asio_executor.h"
#include "platform/asio/tcp_listener.h"
#include "platform/avahi/avahi_bonjour_advertiser.h"
#include "platform/netif/system_tailnet_address_resolver.h"
#include "protocol/companion_capability.h"

namespace {

using namespace tandrel;

// Log lines and reports can come from either pool thread or from main(); the lock keeps each line
// whole.
std::mutex outputMutex;

void emit(const std::string& line) {
  std::lock_guard guard(outputMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Stdout is fully buffered when it is a pipe, so without the flush a waiting test would not see
  // the line in time.
  std::fflush(stdout);
}

const char* levelName(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::debug: return "debug";
    case base::LogLevel::info: return "info";
    case base::LogLevel::notice: return "notice";
    case base::LogLevel::error: return "error";
    case base::LogLevel::fault: return "fault";
  }
  // Reached only for a value outside the enumerators; with no default case, the compiler can warn
  // when a new level is not handled.
  return "?";
}

class StdoutSink final : public base::LogSink {
 public:
  // A bonjour notice becomes "log bonjour notice <message>", the form the tests compare against.
  void write(base::LogLevel level, std::string_view category, std::string_view message) override {
    emit("log " + std::string(category) + " " + levelName(level) + " " + std::string(message));
  }
};

// "max,initial,authentication,pairing" with the times in seconds.
network::CompanionListenerLimits parseLimits(const std::string& text) {
  std::vector<double> values;
  std::stringstream stream(text);
  std::string item;
  while (std::getline(stream, item, ',')) values.push_back(std::stod(item));
  // Any other number of items gives the standard limits, so "5,1,1" changes nothing.
  if (values.size() != 4) return network::CompanionListenerLimits::standard();
  auto seconds = [](double value) {
    // Going through a double keeps fractions: 0.5 becomes 500000000 nanoseconds.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(value));
  };
  // The first item is a count and loses its fraction, so 2.9 becomes 2.
  return {static_cast<std::int64_t>(values[0]), seconds(values[1]), seconds(values[2]), seconds(values[3])};
}

// Stands in for the server runtime as far as the listener can tell: it
// reads each handed-over connection and, like a session that ends, cancels
// it when the peer has gone.
class DrainingRuntime final : public network::CompanionConnectionRuntime {
 public:
  void acceptConnection(const base::Uuid& /*connectionID*/, std::shared_ptr<network::Connection> connection) override {
    drain(std::move(connection));
  }
  void connectionDidClose(const base::Uuid& /*connectionID*/) override {}
  void stop() override {}

 private:
  // Each receive handler owns the connection and hands it to the next call, which keeps it alive
  // while a read is pending. The received bytes are dropped. On an error or the end of the stream
  // the chain cancels the connection and lets go of it.
  static void drain(std::shared_ptr<network::Connection> connection) {
    // The capture below moves the shared pointer away and leaves it empty; raw still points to the
    // connection for the call.
    auto* raw = connection.get();
    raw->receive(network::Connection::kMaximumReceiveLength,
                 [connection = std::move(connection)](network::ConnectionReceiveResult result) mutable {
                   if (result.error || result.isComplete) {
                     connection->cancel();
                     return;
                   }
                   drain(std::move(connection));
                 });
  }
};

// Setup, commands and teardown reach this through tasks on the main strand, which run one at a
// time, so it has no lock. It must outlive the listener's callbacks, which refer to it.
struct Harness {
  std::shared_ptr<network::CompanionListener> listener;
  std::vector<base::Subscription> subscriptions;
  bool pairingOpen = false;
  network::CompanionPermissionSnapshot permissions;
};

// Runs one stdin line on the main strand. The first word picks the command, and the rest is read
// only by the commands that take arguments.
void runCommand(Harness& harness, const std::string& line) {
  std::stringstream words(line);
  std::string command;
  words >> command;
  auto& listener = *harness.listener;
  if (command == "start") {
    network::CompanionListenerConfiguration configuration;
    int port = 0;
    // std::ws drops the space after the port, and getline takes the rest, so a name may contain
    // spaces: "start 41641 My Studio" gives port 41641 and "My Studio".
    words >> port >> std::ws;
    std::getline(words, configuration.bonjourName);
    configuration.listenPort = static_cast<std::uint16_t>(port);
    protocol::CompanionHello hello(configuration.bonjourName, "AA:BB:CC:DD:EE:FF:00:11:22:33",
                                   protocol::advertisedCapabilities(false), true);
    auto started = listener.start(configuration, std::move(hello));
    // "ok start" still follows a failed start; it says that the command has run, not that it
    // succeeded.
    if (!started) emit("start-error " + started.error().description);
  } else if (command == "stop") {
    listener.stop();
  } else if (command == "refresh") {
    listener.refreshAddressListeners();
  } else if (command == "recovery") {
    emit(std::string("recovery ") + (listener.needsRecovery() ? "yes" : "no"));
  } else if (command == "pair") {
    std::string value;
    words >> value;
    // Any word but "open" closes pairing. Only the flag changes here; the listener reads it
    // through the callback that main() installs.
    harness.pairingOpen = value == "open";
  } else if (command == "perm") {
    int bits = 0;
    words >> bits;
    // Bit 0 sets the first permission and bit 1 the second: 1 gives true and false, 3 gives both.
    harness.permissions = {(bits & 1) != 0, (bits & 2) != 0};
  } else if (command == "counts") {
    emit("counts " + std::to_string(*listener.activeConnectionCount()) + " " +
         std::to_string(*listener.rejectedConnectionCount()));
  } else {
    emit("unknown " + command);
    // Returns before the "ok" line, so a test that waits for it times out on a misspelled command.
    return;
  }
  emit("ok " + command);
}

}  // namespace

int main(int argc, char** argv) {
  std::string limitsText;
  bool useAvahi = true;
  // Unknown arguments are ignored, and so is a --limits with no value after it.
  for (int i = 1; i < argc; ++i) {
    std::string argument = argv[i];
    if (argument == "--limits" && i + 1 < argc) limitsText = argv[++i];
    if (argument == "--no-avahi") useAvahi = false;
  }
  // Installed before the pool and listener exist, so their log messages also come out as lines.
  base::setLogSink(std::make_shared<StdoutSink>());

  platform::IoThreadPool pool(2);
  // Two threads serve the pool, but tasks on one strand never overlap and run in the order posted.
  auto main = pool.makeStrand();
  auto queue = pool.makeStrand();
  std::shared_ptr<network::BonjourAdvertiser> advertiser;
  // With --no-avahi this stays null, and no status handler is installed below.
  if (useAvahi) advertiser = platform::makeAvahiBonjourAdvertiser(*main);

  Harness harness;
  network::CompanionListener::Dependencies dependencies;
  dependencies.mainExecutor = main.get();
  dependencies.queue = queue.get();
  dependencies.clock = &base::SystemClock::shared();
  dependencies.addressResolver = std::make_shared<platform::SystemTailnetAddressResolver>();
  dependencies.listenerFactory = platform::makeTcpListenerFactory(pool.context());
  dependencies.advertiser = advertiser;
  dependencies.hardwareModel = "Harness Model";
  dependencies.accessibilityTrusted = [] { return false; };

  // The task refers to locals of main(), which waits here until it has run, so the listener exists
  // before the first command is read.
  std::promise<void> ready;
  main->post([&] {
    harness.listener = network::CompanionListener::create(
        dependencies, limitsText.empty() ? network::CompanionListenerLimits::standard() : parseLimits(limitsText));
    harness.listener->setSecureRuntime(std::make_shared<DrainingRuntime>());
    harness.listener->setPairingStatus([&harness] { return harness.pairingOpen; });
    harness.listener->setPermissionSource([&harness] { return harness.permissions; });
    if (advertiser) {
      advertiser->setStatusHandler([](network::BonjourAdvertiser::Status status, const std::string& name) {
        emit("bonjour " + std::string(network::bonjourStatusName(status)) + " " + name);
      });
    }
    auto& listener = *harness.listener;
    harness.subscriptions.push_back(listener.state().subscribe(
        [](const network::CompanionListenerState& state) { emit("state " + state.statusText()); }));
    harness.subscriptions.push_back(listener.activeConnectionCount().subscribe(
        [](std::int64_t count) { emit("active " + std::to_string(count)); }));
    harness.subscriptions.push_back(listener.rejectedConnectionCount().subscribe(
        [](std::int64_t count) { emit("rejected " + std::to_string(count)); }));
    ready.set_value();
  });
  ready.get_future().wait();

  std::string line;
  // End of input ends the loop just as "quit" does, so closing the pipe also shuts the harness
  // down.
  while (std::getline(std::cin, line) && line != "quit") {
    // line is copied because the loop overwrites it, perhaps before the task runs.
    main->post([&harness, line] { runCommand(harness, line); });
  }

  std::promise<void> done;
  // Queued behind the commands already posted, so those are still answered. The subscriptions go
  // before the listener is stopped and released, all on the strand where it was created.
  main->post([&] {
    harness.subscriptions.clear();
    harness.listener->stop();
    harness.listener.reset();
    done.set_value();
  });
  done.get_future().wait();
  // Both references held by main() go before the pool stops, because the advertiser was built on
  // the main strand.
  dependencies.advertiser.reset();
  advertiser.reset();
  pool.stop();
  emit("bye");
  return 0;
}
