/*
 * Reports network changes by keeping one asynchronous read open on a route socket and calling the
 * callback each time it completes. The factory opens and binds the socket, start() stores the
 * callback and begins the reading, and cancel() ends it. Socket work is confined to a strand,
 * while the callback and the cancelled flag are shared between threads under a mutex.
 */
#include "platform/netlink/netlink_path_monitor.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>

// GCC 12 sees a possible null thread-info in Asio's inlined scheduler code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/bind_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/strand.hpp>
#pragma GCC diagnostic pop

namespace tandrel::platform {
namespace {

class NetlinkPathMonitor final : public app::NetworkPathMonitor {
 public:
  NetlinkPathMonitor(asio::io_context& context, int descriptor)
      : shared_(std::make_shared<Shared>(context, descriptor)) {}
  ~NetlinkPathMonitor() override { cancel(); }

  // Call it once: each call would begin a read loop of its own on the same buffer. After cancel()
  // it does nothing.
  void start(std::function<void()> onChange) override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->cancelled) return;
      shared_->onChange = std::move(onChange);
    }
    asio::post(shared_->strand, [shared = shared_] { read(shared); });
  }

  // The callback runs under the same mutex, so once this returns none is running and none will
  // follow. For that reason the callback must not call start() or cancel() itself.
  void cancel() override {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->cancelled) return;
      shared_->cancelled = true;
      shared_->onChange = nullptr;
    }
    asio::post(shared_->strand, [shared = shared_] {
      // Closing completes a pending read with an error, which ends the loop.
      asio::error_code ignored;
      shared->socket.close(ignored);
    });
  }

 private:
  // Held by every queued handler as well as the monitor, so it outlives a monitor destroyed while
  // a read is pending.
  struct Shared {
    Shared(asio::io_context& context, int descriptor)
        : strand(asio::make_strand(context)), socket(strand, descriptor) {}
    asio::strand<asio::io_context::executor_type> strand;
    asio::posix::stream_descriptor socket;  // on the strand only
    std::array<char, 16384> buffer{};
    std::mutex mutex;
    std::function<void()> onChange;  // guarded by mutex
    bool cancelled = false;          // guarded by mutex
  };

  // On the strand. The content is not parsed: any change of links or
  // addresses is worth one look at the tailnet addresses.
  static void read(const std::shared_ptr<Shared>& shared) {
    // start() posts after releasing the mutex, so a cancel() in between can have closed the socket
    // first.
    if (!shared->socket.is_open()) return;
    shared->socket.async_read_some(
        asio::buffer(shared->buffer),
        asio::bind_executor(shared->strand, [shared](const asio::error_code& error, std::size_t) {
          // ENOBUFS: the kernel dropped messages; still a change.
          if (error && error != asio::error::no_buffer_space) return;
          {
            std::lock_guard lock(shared->mutex);
            if (shared->cancelled) return;
            if (shared->onChange) shared->onChange();
          }
          read(shared);
        }));
  }

  std::shared_ptr<Shared> shared_;
};

}  // namespace

base::Expected<std::unique_ptr<app::NetworkPathMonitor>, std::string> makeNetlinkPathMonitor(asio::io_context& context) {
  const int descriptor = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (descriptor < 0) return base::unexpected(std::string("cannot open a route socket: ") + std::strerror(errno));
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Saved because close may overwrite errno.
    const int error = errno;
    ::close(descriptor);
    return base::unexpected(std::string("cannot subscribe to address changes: ") + std::strerror(error));
  }
  // The monitor's stream descriptor owns the socket from here and closes it.
  return std::unique_ptr<app::NetworkPathMonitor>(new NetlinkPathMonitor(context, descriptor));
}

}  // namespace tandrel::platform
