#include "plain_loopback_copy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_failure.h"

namespace tandrel::bench {
namespace {

constexpr std::size_t kBuffer = 4 << 20;

}  // namespace

double plainLoopbackCopy(const std::filesystem::path& from, const std::filesystem::path& to) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The port is left at 0 so the kernel picks one, and getsockname writes it back for connect to
  // use. Listening starts before the thread does, so connect can succeed before accept runs.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("listener");
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread reader([listener, to] {
    const int connection = ::accept(listener, nullptr, nullptr);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<char> buffer(kBuffer);
    for (;;) {
      const ssize_t count = ::read(connection, buffer.data(), buffer.size());
      if (count <= 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(count)) != count) fail("write");
    }
    ::fdatasync(out);
    ::close(out);
    ::close(connection);
  });
  const int sender = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(sender, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) fail("connect");
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kBuffer);
  for (;;) {
    const ssize_t count = ::read(in, buffer.data(), buffer.size());
    if (count <= 0) break;
    // A write may take only part of the data: for 100 bytes with 60 taken, the next one sends 40
    // from offset 60.
    for (ssize_t sent = 0; sent < count;) {
      const ssize_t step = ::write(sender, buffer.data() + sent, static_cast<std::size_t>(count - sent));
      if (step <= 0) fail("send");
      sent += step;
    }
  }
  ::close(in);
  ::close(sender);
  reader.join();
  ::close(listener);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tandrel::bench
