#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/big_endian.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/control/control_socket_access.h"
#include "platform/control/unix_control_socket.h"

namespace tandrel::platform {
namespace {

using app::CompanionControlSendFailure;
constexpr base::Logger kLog("control");
using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Reads exactly `size` bytes; false on end of stream, error or deadline.
bool readExactly(int fd, std::uint8_t* out, std::size_t size, Clock::time_point deadline) {
  std::size_t done = 0;
  while (done < size) {
    if (!waitReady(fd, POLLIN, deadline)) return false;
    ssize_t got = ::recv(fd, out + done, size - done, 0);
    if (got == 0) return false;
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    done += static_cast<std::size_t>(got);
  }
  return true;
}

// A command that waits for a copy to start asks again and again; the same
// refusal each time is logged once per process.
void logRefusalOnce(const std::string& text) {
  static std::mutex lock;
  static std::set<std::string, std::less<>> logged;
  {
    std::lock_guard guard(lock);
    if (!logged.insert(text).second) return;
  }
  kLog.error(text);
}

enum class ConnectResult { connected, notServed, failed };

ConnectResult connectTo(int fd, const sockaddr_un& address, Clock::time_point deadline) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return ConnectResult::connected;
    }
    // A file nobody serves (left by a crash) refuses; a missing one is absent.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == ENOTDIR) return ConnectResult::notServed;
    if (errno == EINTR) continue;
    // A full backlog: the server is busy, try again until the deadline.
    if (errno == EAGAIN && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return ConnectResult::failed;
  }
}

}  // namespace

base::Expected<std::string, CompanionControlSendFailure> sendControlSocketRequest(const std::filesystem::path& path,
                                                                                  std::int32_t identifier,
                                                                                  std::chrono::milliseconds timeout) {
  // A server in a folder others can write may be anyone's.
  auto folder = openControlFolder(path);
  if (!folder) {
    logRefusalOnce(folder.error() + ": the running copy is not asked.");
    return base::unexpected(CompanionControlSendFailure::portNotFound);
  }
  const auto address = controlSocketAddress(folder.value().get(), path.filename().string());
  if (!address) return base::unexpected(CompanionControlSendFailure::portNotFound);

  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return base::unexpected(CompanionControlSendFailure::noReply);

  auto sendDeadline = Clock::now() + timeout;
  switch (connectTo(socket.get(), *address, sendDeadline)) {
    case ConnectResult::connected:
      break;
    case ConnectResult::notServed:
      return base::unexpected(CompanionControlSendFailure::portNotFound);
    case ConnectResult::failed:
      return base::unexpected(CompanionControlSendFailure::noReply);
  }

  // The server is checked as it checks us: a copy of another user is none.
  if (!peerIsOurUser(socket.get())) {
    logRefusalOnce("The control socket is served by another user: refused.");
    return base::unexpected(CompanionControlSendFailure::portNotFound);
  }

  std::array<std::uint8_t, 4> request{};
  base::storeBigEndian(identifier, request.data());
  std::size_t sent = 0;
  while (sent < request.size()) {
    if (!waitReady(socket.get(), POLLOUT, sendDeadline)) return base::unexpected(CompanionControlSendFailure::noReply);
    ssize_t wrote = ::send(socket.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::unexpected(CompanionControlSendFailure::noReply);
    }
    sent += static_cast<std::size_t>(wrote);
  }

  auto replyDeadline = Clock::now() + timeout;
  std::array<std::uint8_t, 4> header{};
  if (!readExactly(socket.get(), header.data(), header.size(), replyDeadline)) {
    return base::unexpected(CompanionControlSendFailure::noReply);
  }
  auto length = base::loadBigEndian<std::uint32_t>(header.data());
  if (length > kMaximumControlReplyLength) return base::unexpected(CompanionControlSendFailure::noReply);
  std::string reply(length, '\0');
  if (length > 0 &&
      !readExactly(socket.get(), reinterpret_cast<std::uint8_t*>(reply.data()), reply.size(), replyDeadline)) {
    return base::unexpected(CompanionControlSendFailure::noReply);
  }
  return reply;
}

}  // namespace tandrel::platform
