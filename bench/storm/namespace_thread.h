#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

namespace tandrel::bench {

// Runs `work` on a thread that entered the network namespace `ns`, so the
// sockets it opens belong there (and serve any thread afterwards). False
// when the namespace cannot be entered.
inline bool runInNamespace(const std::string& ns, const std::function<void()>& work) {
  bool entered = false;
  std::thread([&] {
    const int descriptor = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    entered = descriptor >= 0 && ::setns(descriptor, CLONE_NEWNET) == 0;
    if (entered) work();
    if (descriptor >= 0) ::close(descriptor);
  }).join();
  return entered;
}

}  // namespace tandrel::bench
