#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

// GCC 12 sees a possible null thread-info in Asio's inlined reactor code;
// the pointer is never null on an io_context thread.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#pragma GCC diagnostic pop

#include "base/big_endian.h"
#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/control/unix_control_socket.h"
#include "platform/control/control_socket_access.h"
#include "platform/xdg/xdg_folders.h"

namespace tandrel::platform {
namespace {

using stream = asio::local::stream_protocol;
using Strand = asio::strand<asio::io_context::executor_type>;
using Dispatch = app::CompanionControlTransport::Dispatch;

constexpr base::Logger kLog("control");

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// One accepted client: reads its identifier under the deadline, has the
// main executor build the reply, writes it and closes. Pending operations
// keep it alive.
class ControlConnection : public std::enable_shared_from_this<ControlConnection> {
 public:
  // `socket` runs on a strand of its own: every handler below runs there.
  ControlConnection(stream::socket socket, base::Executor& mainExecutor, std::shared_ptr<const Dispatch> dispatch,
                    std::chrono::milliseconds deadline, std::shared_ptr<std::atomic<int>> open)
      : socket_(std::move(socket)),
        strand_(socket_.get_executor()),
        timer_(strand_),
        mainExecutor_(mainExecutor),
        dispatch_(std::move(dispatch)),
        deadline_(deadline),
        open_(std::move(open)) {
    ++*open_;
  }
  ~ControlConnection() { --*open_; }

  void start() {
    armDeadline();
    auto self = shared_from_this();
    asio::async_read(socket_, asio::buffer(request_),
                     [self](std::error_code error, std::size_t) {
                       if (error) return self->close();
                       self->timer_.cancel();
                       self->handOver();
                     });
  }

 private:
  void armDeadline() {
    timer_.expires_after(deadline_);
    std::weak_ptr<ControlConnection> weak = shared_from_this();
    timer_.async_wait([weak](std::error_code error) {
      if (error) return;
      if (auto self = weak.lock()) self->close();
    });
  }

  void handOver() {
    auto identifier = base::loadBigEndian<std::int32_t>(request_.data());
    auto self = shared_from_this();
    mainExecutor_.post([self, identifier] {
      std::string reply = (*self->dispatch_)(identifier);
      asio::post(self->strand_, [self, reply = std::move(reply)]() mutable { self->writeReply(std::move(reply)); });
    });
  }

  void writeReply(std::string reply) {
    if (!socket_.is_open()) return;
    if (reply.size() > kMaximumControlReplyLength) {
      kLog.error("Control reply too long; the client gets none.");
      return close();
    }
    out_.resize(4 + reply.size());
    base::storeBigEndian(static_cast<std::uint32_t>(reply.size()), reinterpret_cast<std::uint8_t*>(out_.data()));
    std::memcpy(out_.data() + 4, reply.data(), reply.size());
    armDeadline();
    auto self = shared_from_this();
    asio::async_write(socket_, asio::buffer(out_), [self](std::error_code, std::size_t) {
      self->timer_.cancel();
      self->close();
    });
  }

  void close() {
    std::error_code ignored;
    socket_.shutdown(stream::socket::shutdown_both, ignored);
    socket_.close(ignored);
    timer_.cancel();
  }

  stream::socket socket_;
  asio::any_io_executor strand_;
  asio::steady_timer timer_;
  base::Executor& mainExecutor_;  // outlives every connection
  std::shared_ptr<const Dispatch> dispatch_;
  std::chrono::milliseconds deadline_;
  std::array<std::uint8_t, 4> request_{};
  std::string out_;
  std::shared_ptr<std::atomic<int>> open_;  // the server's count of live connections
};

// The listening side. Its acceptor is used only on `strand_`.
class ControlSocketCore : public std::enable_shared_from_this<ControlSocketCore> {
 public:
  ControlSocketCore(asio::io_context& context, base::Executor& mainExecutor, std::shared_ptr<const Dispatch> dispatch,
                    std::chrono::milliseconds deadline)
      : context_(context),
        strand_(asio::make_strand(context)),
        acceptor_(strand_),
        retryTimer_(strand_),
        mainExecutor_(mainExecutor),
        dispatch_(std::move(dispatch)),
        deadline_(deadline) {}

  void assign(int listeningFd) { acceptor_.assign(stream(), listeningFd); }

  void acceptNext() {
    auto self = shared_from_this();
    acceptor_.async_accept(asio::make_strand(context_), [self](std::error_code error, stream::socket socket) {
      if (error == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
      if (!error) {
        self->serve(std::move(socket));
        return self->acceptNext();
      }
      // Out of descriptors or memory: try again shortly instead of spinning.
      self->retryTimer_.expires_after(std::chrono::milliseconds(100));
      self->retryTimer_.async_wait([self](std::error_code waited) {
        if (!waited && self->acceptor_.is_open()) self->acceptNext();
      });
    });
  }

  void close() {
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      std::error_code ignored;
      self->acceptor_.close(ignored);
      self->retryTimer_.cancel();
    });
  }

 private:
  void serve(stream::socket socket) {
    std::error_code ignored;
    if (!peerIsOurUser(socket.native_handle())) {
      kLog.notice("Control request from another user refused.");
      socket.close(ignored);
      return;
    }
    // Idle clients must not take every descriptor of the app: beyond the
    // bound, a client is closed at once.
    if (open_->load() >= kMaximumControlClients) {
      socket.close(ignored);
      return;
    }
    std::make_shared<ControlConnection>(std::move(socket), mainExecutor_, dispatch_, deadline_, open_)->start();
  }

  asio::io_context& context_;
  Strand strand_;
  stream::acceptor acceptor_;
  asio::steady_timer retryTimer_;
  base::Executor& mainExecutor_;
  std::shared_ptr<const Dispatch> dispatch_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};

class UnixControlPort final : public app::CompanionControlPort {
 public:
  UnixControlPort(std::shared_ptr<ControlSocketCore> core, base::UniqueFd folder, std::string name, ino_t socketInode,
                  base::UniqueFd lock)
      : core_(std::move(core)),
        folder_(std::move(folder)),
        name_(std::move(name)),
        socketInode_(socketInode),
        lock_(std::move(lock)) {}
  ~UnixControlPort() override { invalidate(); }

  void invalidate() override {
    if (!core_) return;
    core_->close();
    core_.reset();
    // Still under our lock, so the file at the path is ours unless someone
    // replaced it by hand; only then is it left alone.
    struct stat status {};
    if (::fstatat(folder_.get(), name_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_ino == socketInode_ &&
        S_ISSOCK(status.st_mode)) {
      ::unlinkat(folder_.get(), name_.c_str(), 0);
    }
    lock_ = base::UniqueFd();
  }

 private:
  std::shared_ptr<ControlSocketCore> core_;  // none once invalidated
  base::UniqueFd folder_;
  std::string name_;
  ino_t socketInode_;
  base::UniqueFd lock_;  // the flock, released last
};

}  // namespace

UnixControlSocketTransport::UnixControlSocketTransport(asio::io_context& context, base::Executor& mainExecutor,
                                                       UnixControlSocketOptions options)
    : context_(context), mainExecutor_(mainExecutor), options_(std::move(options)) {}

std::unique_ptr<app::CompanionControlPort> UnixControlSocketTransport::open(Dispatch dispatch) {
  // Another user who can write the folder could plant the socket or its
  // lock, or serve a forged copy in our place.
  auto folder = openControlFolder(options_.path);
  if (!folder) {
    kLog.error(folder.error() + ": no control channel.");
    return nullptr;
  }
  const int at = folder.value().get();
  const std::string name = options_.path.filename().string();
  const auto address = controlSocketAddress(at, name);
  if (!address) {
    kLog.error("Control socket name too long for a socket address: no control channel.");
    return nullptr;
  }

  const std::string lockName = name + ".lock";
  base::UniqueFd lock(::openat(at, lockName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    kLog.error(errnoText("Control lock file unavailable"));
    return nullptr;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    kLog.notice("Another copy serves the control socket.");
    return nullptr;
  }

  // Under the lock nobody else serves the name: a socket file there was left
  // by a copy that died. Anything other than a socket is not ours to delete.
  struct stat status {};
  if (::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      kLog.error("The control socket path holds something else: no control channel.");
      return nullptr;
    }
    ::unlinkat(at, name.c_str(), 0);
  }

  base::UniqueFd listening(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listening.valid()) {
    kLog.error(errnoText("Control socket"));
    return nullptr;
  }
  if (::bind(listening.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    kLog.error(errnoText("Control socket bind"));
    return nullptr;
  }
  // The runtime folder is private already; the peer check covers the
  // moment before the mode is set.
  if (::fchmodat(at, name.c_str(), 0600, 0) != 0 || ::fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
      ::listen(listening.get(), 16) != 0) {
    kLog.error(errnoText("Control socket setup"));
    ::unlinkat(at, name.c_str(), 0);
    return nullptr;
  }

  auto core = std::make_shared<ControlSocketCore>(context_, mainExecutor_,
                                                  std::make_shared<const Dispatch>(std::move(dispatch)),
                                                  options_.requestDeadline);
  core->assign(listening.release());
  core->acceptNext();
  return std::make_unique<UnixControlPort>(std::move(core), std::move(folder.value()), name, status.st_ino,
                                           std::move(lock));
}

std::filesystem::path controlSocketPath(std::string_view portName) {
  return xdg::userRuntimeFolder() / std::string(portName);
}

}  // namespace tandrel::platform
