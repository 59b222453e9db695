// Latency from a decoded input event to the event an X client reads, for
// pointer moves and key presses, through our executor and XTest backend
// and through xdotool (one process per action, as a script driving the
// desktop would use it), on the same private Xvfb in the same run. Prints
// p50 and p99 of both and their ratio.
//
// Usage: bench_input [moves] [keys]   (defaults 10000 and 2000; needs Xvfb
// and xdotool on PATH)

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "common/latency_percentiles.h"
#include "base/manual_executor.h"
#include "platform/icu/icu_unicode_text.h"
#include "platform/x11/x11_display_source.h"
#include "platform/x11_input/xtest_input_backend.h"
#include "platform/xkb/xkb_layout_observer.h"
#include "runtime/companion_input_executor.h"
#include "support/test_environment.h"
#include "support/x11_event_log.h"
#include "support/xvfb_server.h"

// POSIX leaves this declaration to the program. XdotoolRunner reads it to build the environment
// its child processes get.
extern char** environ;

namespace {

using namespace tandrel;
using Clock = std::chrono::steady_clock;
using testing::XInputRecord;

using bench::Percentiles;
using bench::percentiles;

double millisecondsSince(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double, std::milli>(end - start).count();
}

// The position of move `i`: never the same as the one before.
std::pair<int, int> positionOf(int i) { return {100 + (i % 700), 100 + ((i / 700) % 500) + (i % 2)}; }

// Reads the client's records in order: each wait finds the next record of
// a kind after those already consumed.
class RecordReader {
 public:
  explicit RecordReader(testing::X11EventLog& log) : log_(log) {}

  // Forgets what came before.
  void reset() {
    // consumed_ indexes the log's own record list, so the two are cleared together; an index left
    // over would skip that many new records.
    log_.take();
    consumed_ = 0;
  }
  // When the next record of `kind` was read; none if it never came.
  std::optional<Clock::time_point> next(XInputRecord::Kind kind) {
    std::optional<Clock::time_point> seen;
    // The predicate is search and cursor in one. consumed_ keeps its value between evaluations, so
    // each wake-up looks only at records not seen yet.
    log_.waitUntil([&](const std::vector<XInputRecord>& records) {
      for (; consumed_ < records.size(); ++consumed_) {
        if (records[consumed_].kind == kind) {
          // The match is consumed too. With motion, keyPress, keyRelease in the log, asking for
          // keyPress skips index 0, takes index 1 and leaves consumed_ at 2.
          seen = records[consumed_++].seenAt;
          return true;
        }
      }
      // Records of other kinds passed on the way are gone for later calls, so callers must ask for
      // kinds in the order they expect them to arrive.
      return false;
    });
    return seen;
  }

 private:
  // Not owned: the log has to outlive the reader.
  testing::X11EventLog& log_;
  std::size_t consumed_ = 0;
};

// Spawns one xdotool process per action, in a copy of our environment whose DISPLAY names the
// private server.
class XdotoolRunner {
 public:
  explicit XdotoolRunner(const std::string& display) {
    for (char** variable = environ; *variable != nullptr; ++variable) {
      // rfind with position 0 tests for a prefix only. The inherited DISPLAY is dropped so that
      // the entry appended below is the only one.
      if (std::string(*variable).rfind("DISPLAY=", 0) != 0) environment_.emplace_back(*variable);
    }
    environment_.push_back("DISPLAY=" + display);
  }

  // Starts xdotool with `arguments`; the caller waits for its effect, then
  // for the process.
  pid_t start(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    // Must iterate by reference: the pointers go into the strings held by argv, which stays
    // unchanged until the spawn. A loop copy would leave them dangling.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : environment_) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno; any failure becomes -1 here.
    if (posix_spawnp(&pid, "xdotool", nullptr, nullptr, args.data(), env.data()) != 0) return -1;
    return pid;
  }
  static void finish(pid_t pid) {
    int status = 0;
    // Reaps the child, so thousands of actions do not pile up as zombies. The exit status is
    // ignored because the X event is what shows the action worked.
    waitpid(pid, &status, 0);
  }

 private:
  std::vector<std::string> environment_;
};

// Both paths' percentiles for one kind of input. The field order matters to the brace initialisers
// in main, which put ours first.
struct Run {
  Percentiles ours;
  Percentiles xdotool;
};

}  // namespace

int main(int argc, char** argv) {
  // Arguments are positional: the key count can only be given after a move count.
  const int moves = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int keys = argc > 2 ? std::atoi(argv[2]) : 2000;
  if (!testing::hasTool("Xvfb") || !testing::hasTool("xdotool")) {
    std::fprintf(stderr, "bench_input needs Xvfb and xdotool on PATH\n");
    return 1;
  }
  // positionOf stays within x 100 to 799 and y 100 to 600, so every target lies on this screen.
  testing::XvfbServer server(testing::XvfbServer::Options{1920, 1080, 24, {}});
  if (!server.started()) {
    std::fprintf(stderr, "Xvfb did not start: %s\n", server.failure().c_str());
    return 1;
  }
  // Done before the log and the layout observer connect, so that neither has to follow a layout
  // change in the middle of a run.
  server.run("setxkbmap us");
  testing::X11EventLog log(server.displayName(), /*logMotion=*/true);
  if (!log.failure().empty()) {
    std::fprintf(stderr, "test client: %s\n", log.failure().c_str());
    return 1;
  }

  // The observer and the executor share this one cache, so the layout seen on the display is the
  // one used to execute keys.
  auto layout = std::make_shared<runtime::CompanionKeyboardLayoutCache>(platform::makeIcuUnicodeText());
  auto observer = platform::xkb::XkbLayoutObserver::create(server.displayName(), layout);
  if (!observer) {
    std::fprintf(stderr, "%s\n", observer.error().c_str());
    return 1;
  }
  (*observer)->observeInputSourceChanges();
  // Pointer positions are placed as in the companion: by the primary
  // monitor that the X11 display source reports.
  std::shared_ptr<capture::DisplaySource> displays;
  if (auto connection = platform::x11::XcbConnection::open(server.displayName())) {
    displays = platform::x11::makeX11DisplaySource(std::move(*connection));
  }
  auto backend = platform::x11::makeXTestInputBackend(server.displayName(), displays);
  if (!backend) {
    std::fprintf(stderr, "%s\n", backend.error().c_str());
    return 1;
  }
  // Work posted here runs on this thread, and only when execute drains the queue. The executor
  // gets a shared_ptr with an empty deleter because the queue lives on the stack; declared first,
  // it is destroyed after the executor.
  base::ManualExecutor queue;
  runtime::CompanionInputExecutor executor({std::shared_ptr<base::Executor>(&queue, [](base::Executor*) {}),
                                            *backend, layout, &base::SystemClock::shared()});
  // One state serves every event, so a key's release is executed against the same state as its
  // press.
  auto state = std::make_shared<runtime::CompanionInputExecutionState>();
  XdotoolRunner xdotool(server.displayName());
  RecordReader reader(log);

  const auto execute = [&](const protocol::CompanionInputEvent& event) {
    // The result is dropped: whether an event worked is judged by its arrival at the X client.
    executor.execute(event, state, [](runtime::CompanionInputExecutor::Result) {});
    queue.runUntilIdle();
  };

  Run pointer;
  Run key;
  {
    std::vector<double> ours;
    std::vector<double> theirs;
    reader.reset();
    for (int i = 0; i < moves; ++i) {
      const auto [x, y] = positionOf(i);
      protocol::CompanionInputEvent event;
      event.kind = protocol::CompanionInputKind::pointerMove;
      event.x = x;
      event.y = y;
      // The event is already filled in, so the time covers executing it and its way to the client.
      const auto start = Clock::now();
      execute(event);
      // The next move is sent only after this one was read, so a single move is under way at a
      // time and the record found belongs to it.
      auto seen = reader.next(XInputRecord::Kind::motion);
      if (!seen) {
        std::fprintf(stderr, "move %d never arrived\n", i);
        return 1;
      }
      // Ends at the time the client noted for the record, so this thread's own wake-up after the
      // wait is not counted.
      ours.push_back(millisecondsSince(start, *seen));
    }
    reader.reset();
    for (int i = 0; i < moves; ++i) {
      // The offset starts this series at (101, 101). After the default 10000 moves the pointer
      // stands at (299, 115), so the first one changes its position.
      const auto [x, y] = positionOf(i + 1);
      // Taken before the spawn, so process start and xdotool's own connection to the display count
      // as part of its latency.
      const auto start = Clock::now();
      const pid_t pid = xdotool.start({"mousemove", std::to_string(x), std::to_string(y)});
      auto seen = reader.next(XInputRecord::Kind::motion);
      // Comes before the check so that the child is reaped on the failure path too, and so that no
      // two xdotool processes overlap.
      XdotoolRunner::finish(pid);
      if (!seen) {
        std::fprintf(stderr, "xdotool move %d never arrived\n", i);
        return 1;
      }
      theirs.push_back(millisecondsSince(start, *seen));
    }
    pointer = {percentiles(ours), percentiles(theirs)};
  }
  {
    std::vector<double> ours;
    std::vector<double> theirs;
    reader.reset();
    for (int i = 0; i < keys; ++i) {
      protocol::CompanionInputEvent event;
      event.kind = protocol::CompanionInputKind::key;
      event.keyCode = 0;
      event.character = "a";
      event.isDown = true;
      const auto start = Clock::now();
      execute(event);
      auto seen = reader.next(XInputRecord::Kind::keyPress);
      if (!seen) {
        std::fprintf(stderr, "key %d never arrived\n", i);
        return 1;
      }
      ours.push_back(millisecondsSince(start, *seen));
      // The release is outside the timed part. Without it the key would stay down and the next
      // iteration would not begin with a fresh press.
      event.isDown = false;
      execute(event);
      // Waits for the release and consumes it, so it is out of the way before the next press is
      // sent.
      reader.next(XInputRecord::Kind::keyRelease);
    }
    reader.reset();
    for (int i = 0; i < keys; ++i) {
      const auto start = Clock::now();
      // One process sends both press and release; only the press is timed, and the release is
      // consumed at the end of the iteration.
      const pid_t pid = xdotool.start({"key", "a"});
      auto seen = reader.next(XInputRecord::Kind::keyPress);
      XdotoolRunner::finish(pid);
      if (!seen) {
        std::fprintf(stderr, "xdotool key %d never arrived\n", i);
        return 1;
      }
      theirs.push_back(millisecondsSince(start, *seen));
      reader.next(XInputRecord::Kind::keyRelease);
    }
    key = {percentiles(ours), percentiles(theirs)};
  }

  std::printf("input latency, decoded event to X client, on Xvfb\n");
  std::printf("%-16s %10s %10s %12s %12s %10s %10s\n", "", "ours p50", "ours p99", "xdotool p50", "xdotool p99",
              "p50 ratio", "p99 ratio");
  const auto row = [](const char* name, int count, const Run& run) {
    // The ratios divide percentiles of the two series, not paired samples: 0.5 ms against 5 ms
    // prints 0.100. The temporary label string lives until printf returns.
    std::printf("%-16s %8.3fms %8.3fms %10.3fms %10.3fms %10.3f %10.3f\n",
                (std::string(name) + " x" + std::to_string(count)).c_str(), run.ours.p50Ms, run.ours.p99Ms,
                run.xdotool.p50Ms, run.xdotool.p99Ms, run.ours.p50Ms / run.xdotool.p50Ms,
                run.ours.p99Ms / run.xdotool.p99Ms);
  };
  row("pointer moves", moves, pointer);
  row("key presses", keys, key);
  std::printf("(ratio = ours / xdotool; below 1 is faster)\n");
  return 0;
}
