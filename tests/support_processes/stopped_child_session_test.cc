// A child a test stops must stay as the test left it whatever happens to
// the shell that started the test command. When a process group becomes
// orphaned (its last member with a parent elsewhere in the session exits)
// while one of its members is stopped, the kernel sends SIGHUP and SIGCONT
// to every member: a stopped child inside the test command's group would
// draw both on every process of the run, and be continued itself.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/polling.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using namespace std::chrono_literals;

char processState(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

void writeByte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

std::optional<char> readByte(int fd, std::chrono::milliseconds limit) {
  pollfd entry{fd, POLLIN, 0};
  if (::poll(&entry, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1 ? std::optional<char>(byte) : std::nullopt;
}

// A starter returns the pid of the child it started and keeps it alive.
using Starter = std::function<pid_t(std::shared_ptr<void>&)>;

// In a process group of its own, whose leader is its only link to the
// session, `start` runs in a second member, which stops the child; then
// the leader exits. Returns the child's state half a second later ('T':
// still stopped), or '!' when the child did not start.
char stateAfterItsGroupIsOrphaned(const Starter& start) {
  int report[2];
  int stopped[2];
  if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stopped, O_CLOEXEC) != 0) return '?';
  const pid_t leader = ::fork();
  if (leader == 0) {
    ::setpgid(0, 0);
    if (::fork() == 0) {
      ::signal(SIGHUP, SIG_IGN);  // the group's SIGHUP reaches this member too
      std::shared_ptr<void> keep;
      const pid_t child = start(keep);
      if (child <= 0) {
        writeByte(report[1], '!');
        ::_exit(0);
      }
      ::kill(child, SIGSTOP);
      eventually([&] { return processState(child) == 'T'; }, 10s);
      writeByte(stopped[1], 's');
      std::this_thread::sleep_for(500ms);
      writeByte(report[1], processState(child));
      ::kill(child, SIGCONT);
      keep.reset();
      ::_exit(0);
    }
    readByte(stopped[0], 30s);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(stopped[1]);
  ::close(stopped[0]);
  ::waitpid(leader, nullptr, 0);
  const auto state = readByte(report[0], 30s);
  ::close(report[0]);
  return state.value_or('?');
}

struct StarterCase {
  const char* name;
  Starter start;
};

// The children a test starts in a session of its own.
std::vector<StarterCase> ownSessionStarters() {
  return {
      {"Xvfb",
       [](std::shared_ptr<void>& keep) {
         auto server = std::make_shared<XvfbServer>();
         keep = server;
         return server->started() ? server->pid() : -1;
       }},
      {"a child process in its own session",
       [](std::shared_ptr<void>& keep) {
         auto sleeper = std::make_shared<ChildProcess>(std::vector<std::string>{"sleep", "60"},
                                                       ChildProcess::Options{false, "", true});
         keep = sleeper;
         // Stopped once it runs `sleep`: a test stops a program, not a fork.
         const bool running = sleeper->started() && eventually([&] {
           return readFile("/proc/" + std::to_string(sleeper->pid()) + "/comm") == "sleep\n";
         }, 10s);
         return running ? sleeper->pid() : -1;
       }},
  };
}

TEST(StoppedChildSession, AStoppedChildStaysStoppedWhenTheGroupThatStartedItIsOrphaned) {
  TANDREL_REQUIRE_TOOL("Xvfb");
  for (const StarterCase& test : ownSessionStarters()) {
    SCOPED_TRACE(test.name);
    const char state = stateAfterItsGroupIsOrphaned(test.start);
    if (state == '!') {
      ADD_FAILURE() << "did not start";
      continue;
    }
    EXPECT_EQ(state, 'T') << "continued by the orphaned group's SIGCONT";
  }
}

// A test killed while its child is stopped (a timeout, a killed run) runs
// no destructor: the child must not outlive it, stopped for good.
TEST(StoppedChildSession, AStoppedChildEndsWithTheTestThatStartedIt) {
  TANDREL_REQUIRE_TOOL("Xvfb");
  for (const StarterCase& test : ownSessionStarters()) {
    SCOPED_TRACE(test.name);
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    const pid_t dying = ::fork();
    if (dying == 0) {
      std::shared_ptr<void> keep;
      const pid_t child = test.start(keep);
      if (child > 0) {
        ::kill(child, SIGSTOP);
        eventually([&] { return processState(child) == 'T'; }, 10s);
      }
      while (::write(report[1], &child, sizeof child) < 0 && errno == EINTR) {
      }
      ::_exit(0);  // as a killed test ends: `keep` is never released
    }
    ::close(report[1]);
    pid_t child = -1;
    const bool reported = ::read(report[0], &child, sizeof child) == sizeof child;
    ::close(report[0]);
    ::waitpid(dying, nullptr, 0);
    if (!reported || child <= 0) {
      ADD_FAILURE() << "did not start";
      continue;
    }
    // Gone, or a zombie until whoever inherited it reaps it.
    const bool ended = eventually([&] {
      const char state = processState(child);
      return state == '?' || state == 'Z';
    }, 10s);
    EXPECT_TRUE(ended) << "state " << processState(child);
    if (!ended) ::kill(child, SIGKILL);
  }
}

}  // namespace
}  // namespace tandrel::testing
