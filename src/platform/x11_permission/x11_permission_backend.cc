#include "platform/x11_permission/x11_permission_backend.h"

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "platform/x11/xcb_connection.h"
#include "platform/x11/xcb_reply_deadline.h"
#include "platform/x11_input/xtest_input_backend.h"

namespace tandrel::platform::x11 {
namespace {

constexpr base::Logger kLog("permissions");
// How long an answer of the server stands for the trust checks of hellos.
constexpr std::chrono::seconds kAnswerReuse{1};

bool isWaylandSession() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type == nullptr || std::strcmp(type, "wayland") != 0) return false;
  static std::atomic<bool> logged{false};
  if (!logged.exchange(true)) {
    kLog.notice("This is a Wayland session: screen capture and input need an X11 session, so both permissions "
                "stay required");
  }
  return true;
}

// Whether the server answers a 1x1 GetImage of the root window in time.
bool rootIsReadable(XcbConnection& connection, std::chrono::milliseconds deadline) {
  if (connection.hasFailed()) return false;
  xcb_connection_t* c = connection.get();
  const auto cookie = xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, connection.root(), 0, 0, 1, 1, ~0U);
  return awaitXcbReply<xcb_get_image_reply_t>(c, cookie.sequence, std::chrono::steady_clock::now() + deadline) !=
         nullptr;
}

// Opens a display on a thread of its own, since xcb_connect waits for the
// server's setup without a bound; a caller waits for it until its deadline
// and may look again later.
class BoundedOpen {
 public:
  explicit BoundedOpen(const std::string& displayName) : state_(std::make_shared<State>()) {
    std::thread([state = state_, displayName] {
      auto opened = XcbConnection::open(displayName);
      std::lock_guard lock(state->mutex);
      if (opened) state->connection = std::move(*opened);
      state->done = true;
      state->changed.notify_all();
    }).detach();
  }

  // True once the attempt ended (`connection` is then its result).
  bool waitUntil(std::chrono::steady_clock::time_point deadline, std::shared_ptr<XcbConnection>& connection) {
    std::unique_lock lock(state_->mutex);
    if (!state_->changed.wait_until(lock, deadline, [&] { return state_->done; })) return false;
    connection = std::move(state_->connection);
    return true;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::shared_ptr<XcbConnection> connection;
  };
  std::shared_ptr<State> state_;  // shared with the opening thread
};

// The connection to check against: the shared one, or one opened on demand
// and kept while it works.
class X11PermissionBackend final : public app::CompanionPermissionBackend {
 public:
  X11PermissionBackend(std::shared_ptr<XcbConnection> shared, std::string displayName, std::function<bool()> probe,
                       std::chrono::milliseconds deadline)
      : connection_(std::move(shared)),
        reopens_(connection_ == nullptr),
        displayName_(std::move(displayName)),
        probe_(std::move(probe)),
        deadline_(deadline) {}

  // CompanionPermissionBackend interface.
  bool screenCaptureAccessGranted() override {
    auto* connection = usableConnection();
    serverJustAnswered_ = connection != nullptr && rootIsReadable(*connection, deadline_);
    if (!serverJustAnswered_) reusableUntil_.reset();  // a server that stopped answering is asked again
    screenBlocker_ = serverJustAnswered_ ? std::nullopt : std::optional(sessionBlocker());
    return serverJustAnswered_;
  }
  // The server's extensions stay as they are while it runs, so XTest once
  // answered on a connection is asked again only when the server's
  // liveness is unknown: when no screen capture check answered just before
  // (the monitor makes the two checks back to back). Every hello checks
  // too: within a second of the server's last answer, a crowd of them
  // reuses it instead of waiting for a round trip each.
  bool accessibilityTrusted() override {
    auto* connection = usableConnection();
    if (connection == nullptr) {
      reusableUntil_.reset();
      inputBlocker_ = sessionBlocker();
      return false;
    }
    const bool justAnswered = std::exchange(serverJustAnswered_, false);
    if (!justAnswered && reusableUntil_ && std::chrono::steady_clock::now() < *reusableUntil_ &&
        !connection->hasFailed()) {
      return xtestAnswered_;
    }
    const bool alive = justAnswered && !connection->hasFailed();
    bool answered = alive;
    if (!xtestAnswered_ || !alive) {
      const auto answer = xtestAnswer(*connection, std::chrono::steady_clock::now() + deadline_);
      xtestAnswered_ = answer.value_or(false);
      answered = answered || answer.has_value();
    }
    // Without an answer just before, a missing reply may be the server's.
    inputBlocker_ = xtestAnswered_ ? std::nullopt
                    : alive        ? std::optional(app::CompanionPermissionBlocker::noXTest)
                                   : std::optional(app::CompanionPermissionBlocker::noXDisplay);
    reusableUntil_.reset();
    if (answered) reusableUntil_ = std::chrono::steady_clock::now() + kAnswerReuse;
    return xtestAnswered_;
  }
  bool screenRecordingGrantedToNewProcess() override { return probe_ && probe_(); }
  // Nothing on X11 grants either one: what is missing is the session, the
  // display or its extension.
  std::optional<app::CompanionPermissionBlocker> screenCaptureBlocker() override { return screenBlocker_; }
  std::optional<app::CompanionPermissionBlocker> accessibilityBlocker() override { return inputBlocker_; }

 private:
  static app::CompanionPermissionBlocker sessionBlocker() {
    return isWaylandSession() ? app::CompanionPermissionBlocker::waylandSession
                              : app::CompanionPermissionBlocker::noXDisplay;
  }

  XcbConnection* usableConnection() {
    if (isWaylandSession()) return nullptr;
    if (reopens_ && (!connection_ || connection_->hasFailed())) {
      connection_.reset();
      xtestAnswered_ = false;
      reusableUntil_.reset();
      if (!opening_) opening_.emplace(displayName_);
      if (opening_->waitUntil(std::chrono::steady_clock::now() + deadline_, connection_)) opening_.reset();
    }
    return connection_.get();
  }

  std::shared_ptr<XcbConnection> connection_;
  bool xtestAnswered_ = false;       // on connection_, at its last check
  bool serverJustAnswered_ = false;  // the last screen capture check
  // Until when the last trust answer stands without a round trip.
  std::optional<std::chrono::steady_clock::time_point> reusableUntil_;
  std::optional<app::CompanionPermissionBlocker> screenBlocker_;  // found by the last check of each
  std::optional<app::CompanionPermissionBlocker> inputBlocker_;
  const bool reopens_;
  std::optional<BoundedOpen> opening_;  // an open that outlasted its deadline
  const std::string displayName_;
  std::function<bool()> probe_;
  const std::chrono::milliseconds deadline_;
};

}  // namespace

std::shared_ptr<app::CompanionPermissionBackend> makeX11PermissionBackend(std::shared_ptr<XcbConnection> connection,
                                                                          std::function<bool()> probe,
                                                                          std::chrono::milliseconds deadline) {
  return std::make_shared<X11PermissionBackend>(std::move(connection), std::string(), std::move(probe), deadline);
}

std::shared_ptr<app::CompanionPermissionBackend> makeX11PermissionBackendOpening(std::string displayName,
                                                                                 std::function<bool()> probe,
                                                                                 std::chrono::milliseconds deadline) {
  return std::make_shared<X11PermissionBackend>(nullptr, std::move(displayName), std::move(probe), deadline);
}

bool checkScreenCaptureAccess(std::chrono::milliseconds deadline) {
  return makeX11PermissionBackendOpening(std::string(), nullptr, deadline)->screenCaptureAccessGranted();
}

}  // namespace tandrel::platform::x11
