#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/companion_control_transport.h"
#include "base/executor.h"

namespace asio {
class io_context;
}

namespace tandrel::platform {

// The control channel over a Unix stream socket.
//
// Framing: the client sends the identifier as a 4-byte big-endian signed
// integer; the server replies with a 4-byte big-endian length and that many
// bytes (length 0 is an empty reply), then closes. End of stream before the
// length means no reply.
inline constexpr std::size_t kMaximumControlReplyLength = 1 << 20;
inline constexpr std::chrono::seconds kControlRequestDeadline{5};
// Clients served at once; more are closed as they come, so idle ones cannot
// take the app's descriptors.
inline constexpr int kMaximumControlClients = 8;

// $XDG_RUNTIME_DIR/<portName>, or /run/user/<uid>/<portName> when the
// variable is unset or not absolute. Its folder may be of any length.
std::filesystem::path controlSocketPath(std::string_view portName);

struct UnixControlSocketOptions {
  // The socket; "<path>.lock" is held while serving. Its folder must be ours
  // and writable by nobody else, or there is no channel.
  std::filesystem::path path;
  std::chrono::milliseconds requestDeadline = kControlRequestDeadline;
};

// Sockets are accepted and read on `context`'s threads; the dispatcher runs
// on `mainExecutor`, so the main executor never waits on a client. Only
// peers of our own user id are served; others are closed without a reply,
// as is a client that has not sent its whole identifier by the deadline.
// A socket file left by a copy that died is replaced under the lock; a lock
// held by a live copy makes open() return none. Both must outlive this.
class UnixControlSocketTransport final : public app::CompanionControlTransport {
 public:
  UnixControlSocketTransport(asio::io_context& context, base::Executor& mainExecutor,
                             UnixControlSocketOptions options);

  std::unique_ptr<app::CompanionControlPort> open(Dispatch dispatch) override;

 private:
  asio::io_context& context_;
  base::Executor& mainExecutor_;
  UnixControlSocketOptions options_;
};

// The client: one request, its reply (see the framing above). A folder that
// is not ours or is writable by others, or a server of another user, is
// refused (logged) as no server at all.
base::Expected<std::string, app::CompanionControlSendFailure> sendControlSocketRequest(
    const std::filesystem::path& path, std::int32_t identifier, std::chrono::milliseconds timeout);

}  // namespace tandrel::platform
