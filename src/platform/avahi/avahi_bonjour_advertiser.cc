/*
 * Publishes one service over mDNS through avahi-daemon and keeps it published across name
 * collisions and daemon restarts. The owner's calls store the wanted service in desired_; apply()
 * compares it with registered_, what the entry group holds, and changes only what differs. Avahi's
 * callbacks, run on the poll's own thread, update the same state under the poll's lock and call
 * apply() again when the daemon becomes ready or a name is taken. Status changes travel back as
 * tasks posted to the owner's executor, so the handler does not run on Avahi's thread.
 */
#include "platform/avahi/avahi_bonjour_advertiser.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"

namespace tandrel::platform {
namespace {

constexpr base::Logger kLog("bonjour");
// In bytes, the limit of a DNS label, which a service name has to fit.
constexpr std::size_t kMaximumServiceNameLength = 63;
// Bounds the names tried in one apply(), so that a run of collisions cannot hold the lock without
// end.
constexpr int kMaximumRenames = 20;

using network::BonjourAdvertiser;
using network::BonjourService;
using Status = BonjourAdvertiser::Status;

// Owner-side state that posted status reports reach through a weak pointer.
struct StatusRelay {
  BonjourAdvertiser::StatusHandler handler;
};

std::string avahiErrorText(AvahiClient* client) {
  return client ? avahi_strerror(avahi_client_errno(client)) : "no client";
}

// Every member below poll_ is touched only with the poll's lock held: by
// Avahi's callbacks on its thread, or by the owner between lock and unlock.
class AvahiBonjourAdvertiser final : public BonjourAdvertiser {
 public:
  explicit AvahiBonjourAdvertiser(base::Executor& owner) : owner_(owner) {}
  AvahiBonjourAdvertiser(const AvahiBonjourAdvertiser&) = delete;
  AvahiBonjourAdvertiser& operator=(const AvahiBonjourAdvertiser&) = delete;

  ~AvahiBonjourAdvertiser() override {
    if (!poll_) return;
    // Stopping waits for the event thread, so it has to happen without the lock, which a running
    // callback may need. The client goes before the poll, because its watches and timeouts belong
    // to the poll.
    avahi_threaded_poll_stop(poll_);
    // The thread has ended; nothing else can reach these now.
    if (client_) avahi_client_free(client_);  // frees the group too
    avahi_threaded_poll_free(poll_);
  }

  // BonjourAdvertiser interface.
  void setService(BonjourService service) override {
    if (!ensurePoll()) return;
    avahi_threaded_poll_lock(poll_);
    // The comparison uses the requested name, not the one in use. If "Desk" had to become "Desk
    // #2", a later call with "Desk" and a new TXT record keeps "Desk #2" and does not start the
    // collision again.
    if (!desired_ || desired_->name != service.name) currentName_ = truncatedServiceName(service.name);
    desired_ = std::move(service);
    // After a failure that freed the client, this is where a new attempt starts. The callback
    // inside connect() may already have registered the service; apply() then finds nothing to
    // change.
    if (!client_) connect();
    apply();
    avahi_threaded_poll_unlock(poll_);
  }

  void withdraw() override {
    if (!poll_) return;
    avahi_threaded_poll_lock(poll_);
    // The client and its thread stay up, so a later setService() can register again without
    // reconnecting.
    desired_.reset();
    apply();
    avahi_threaded_poll_unlock(poll_);
  }

  void setStatusHandler(StatusHandler handler) override { relay_->handler = std::move(handler); }

 private:
  bool ensurePoll() {
    if (poll_) return true;
    // A failed start is remembered: later calls give up at once, and the error is logged a single
    // time.
    if (pollFailed_) return false;
    poll_ = avahi_threaded_poll_new();
    if (!poll_ || avahi_threaded_poll_start(poll_) < 0) {
      if (poll_) avahi_threaded_poll_free(poll_);
      poll_ = nullptr;
      pollFailed_ = true;
      kLog.error("mDNS advertisement unavailable: the Avahi event thread did not start.");
      return false;
    }
    return true;
  }

  // With NO_FAIL the client waits for the daemon instead of failing; it
  // fails only when the system bus itself is unreachable.
  void connect() {
    int error = 0;
    AvahiClient* made = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                         &AvahiBonjourAdvertiser::clientCallback, this, &error);
    if (!made) {
      // The callback may have seen the client before it was given up.
      client_ = nullptr;
      // A group made in that callback went away with its client, so the pointer is dropped and not
      // freed.
      group_ = nullptr;
      registered_.reset();
      // The same callback may have scheduled a release, which is pointless once there is no
      // client.
      disarmRelease();
      reconnectAfterRelease_ = false;
      // Logged once per outage; a client that is made successfully clears the flag.
      if (!clientFailureLogged_) {
        kLog.notice(std::string("mDNS advertisement unavailable: ") + avahi_strerror(error));
        clientFailureLogged_ = true;
      }
      setStatus(desired_ ? Status::failed : Status::withdrawn);
      return;
    }
    client_ = made;
    clientFailureLogged_ = false;
  }

  static void clientCallback(AvahiClient* client, AvahiClientState state, void* context) {
    static_cast<AvahiBonjourAdvertiser*>(context)->onClientState(client, state);
  }

  static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
    static_cast<AvahiBonjourAdvertiser*>(context)->onGroupState(group, state);
  }

  static void releaseCallback(AvahiTimeout* /*timeout*/, void* context) {
    static_cast<AvahiBonjourAdvertiser*>(context)->releaseClient();
  }

  void onClientState(AvahiClient* client, AvahiClientState state) {
    // Also called from inside avahi_client_new, before it has returned.
    client_ = client;
    switch (state) {
      case AVAHI_CLIENT_S_RUNNING:
        if (daemonMissingLogged_) kLog.info("avahi-daemon is running again; advertising.");
        daemonMissingLogged_ = false;
        apply();
        break;
      case AVAHI_CLIENT_S_COLLISION:
      case AVAHI_CLIENT_S_REGISTERING:
        // The host name is being (re)established; services wait for it.
        if (group_) avahi_entry_group_reset(group_);
        // Forgetting the registration makes the apply() on the next running state add the service
        // afresh; otherwise it would look unchanged and stay unpublished.
        registered_.reset();
        if (desired_) setStatus(Status::registering);
        break;
      case AVAHI_CLIENT_CONNECTING:
        noteDaemonMissing();
        break;
      case AVAHI_CLIENT_FAILURE:
        // Only the pointer is cleared here; freeing the client in releaseClient() frees the group.
        group_ = nullptr;
        registered_.reset();
        // The client must be freed, and after a daemon restart made again,
        // but not from inside its own callback. Other failures wait for the
        // next setService so a broken bus cannot make us spin.
        reconnectAfterRelease_ = avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED;
        if (reconnectAfterRelease_) {
          noteDaemonMissing();
        } else {
          kLog.error("mDNS advertisement failed: " + avahiErrorText(client));
          setStatus(desired_ ? Status::failed : Status::withdrawn);
        }
        scheduleRelease();
        break;
    }
  }

  void noteDaemonMissing() {
    if (!daemonMissingLogged_) {
      kLog.notice("avahi-daemon is not running; the mDNS advertisement waits for it.");
      daemonMissingLogged_ = true;
    }
    registered_.reset();
    if (desired_) setStatus(Status::waitingForDaemon);
  }

  // Arms a timeout that is due at once, so releaseClient() runs from the event loop after the
  // current callback has returned. The timeout object is made on first use and rearmed after that.
  void scheduleRelease() {
    const AvahiPoll* api = avahi_threaded_poll_get(poll_);
    struct timeval now {};
    avahi_elapse_time(&now, 0, 0);
    if (reconnectTimeout_) {
      api->timeout_update(reconnectTimeout_, &now);
    } else {
      reconnectTimeout_ = api->timeout_new(api, &now, &AvahiBonjourAdvertiser::releaseCallback, this);
    }
  }

  void releaseClient() {
    disarmRelease();
    if (client_) avahi_client_free(client_);
    client_ = nullptr;
    group_ = nullptr;
    registered_.reset();
    // The flag is cleared before connecting, because a failure callback inside connect() may set
    // it anew.
    if (std::exchange(reconnectAfterRelease_, false)) connect();
  }

  void disarmRelease() {
    // Updating with a null time disables the timeout but keeps it for the next use.
    if (reconnectTimeout_) avahi_threaded_poll_get(poll_)->timeout_update(reconnectTimeout_, nullptr);
  }

  void onGroupState(AvahiEntryGroup* group, AvahiEntryGroupState state) {
    // Ignores reports for a group that is no longer current, and those arriving before
    // avahi_entry_group_new() has returned, when group_ is not set yet.
    if (group != group_) return;
    switch (state) {
      case AVAHI_ENTRY_GROUP_ESTABLISHED:
        // A report that arrives after a withdrawal finds nothing registered and must not announce
        // the service as established.
        if (registered_) {
          kLog.info("Advertising \"" + base::printable(registered_->name) + "\" as " + registered_->type);
          setStatus(Status::established);
        }
        break;
      // Another host holds the name, found out after the commit. Only currentName_ moves on;
      // desired_ keeps the owner's wording, so the next setService() can tell a real rename from a
      // repeat.
      case AVAHI_ENTRY_GROUP_COLLISION: {
        char* alternative = avahi_alternative_service_name(currentName_.c_str());
        kLog.notice("mDNS name \"" + base::printable(currentName_) + "\" is taken; using \"" +
                    base::printable(alternative) + "\".");
        currentName_ = truncatedServiceName(alternative);
        avahi_free(alternative);
        avahi_entry_group_reset(group_);
        registered_.reset();
        apply();
        break;
      }
      case AVAHI_ENTRY_GROUP_FAILURE:
        kLog.error("mDNS advertisement failed: " + avahiErrorText(client_));
        avahi_entry_group_reset(group_);
        // With this cleared, the next apply() builds the registration again and does not take it
        // for current.
        registered_.reset();
        setStatus(Status::failed);
        break;
      case AVAHI_ENTRY_GROUP_UNCOMMITED:
      case AVAHI_ENTRY_GROUP_REGISTERING:
        break;
    }
  }

  // Brings the responder in line with desired_.
  void apply() {
    if (!desired_) {
      if (group_ && registered_) avahi_entry_group_reset(group_);
      registered_.reset();
      setStatus(Status::withdrawn);
      return;
    }
    if (!client_ || avahi_client_get_state(client_) != AVAHI_CLIENT_S_RUNNING) {
      // A failure already reported stays visible here, and waiting does not replace it.
      if (status_ != Status::failed) setStatus(client_ ? Status::waitingForDaemon : Status::failed);
      return;
    }
    if (!group_) {
      // The group is created once per client, then emptied and refilled for later registrations.
      group_ = avahi_entry_group_new(client_, &AvahiBonjourAdvertiser::groupCallback, this);
      if (!group_) {
        kLog.error("mDNS advertisement failed: " + avahiErrorText(client_));
        setStatus(Status::failed);
        return;
      }
    }
    AvahiStringList* txt = nullptr;
    // Avahi's list grows at the front, so walking the pairs backwards leaves them in the owner's
    // order.
    for (auto it = desired_->txt.rbegin(); it != desired_->txt.rend(); ++it) {
      txt = avahi_string_list_add_pair(txt, it->first.c_str(), it->second.c_str());
    }
    // With name, type and port unchanged, the TXT record is replaced in place, so the service does
    // not disappear from browsers. After a failed update registered_ keeps the old record, and the
    // next apply() tries again.
    if (registered_ && registered_->name == currentName_ && registered_->type == desired_->type &&
        registered_->port == desired_->port) {
      if (registered_->txt != desired_->txt) {
        int result = avahi_entry_group_update_service_txt_strlst(
            group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags{}, currentName_.c_str(),
            desired_->type.c_str(), nullptr, txt);
        if (result < 0) {
          kLog.error(std::string("mDNS TXT update failed: ") + avahi_strerror(result));
        } else {
          registered_->txt = desired_->txt;
        }
      }
      // The list belongs to this method and is freed on both ways out.
      avahi_string_list_free(txt);
      return;
    }
    // A new name, type or port needs a new registration, so the group is emptied first.
    if (registered_) avahi_entry_group_reset(group_);
    registered_.reset();
    // Starting from the collision code lets the loop run its first attempt. It catches names
    // already taken on this host's daemon; those taken elsewhere on the network come through
    // onGroupState(). If all 20 attempts collide, the code is still negative and the failure
    // branch below runs.
    int result = AVAHI_ERR_COLLISION;
    for (int attempt = 0; attempt < kMaximumRenames && result == AVAHI_ERR_COLLISION; ++attempt) {
      result = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    AvahiPublishFlags{}, currentName_.c_str(),
                                                    desired_->type.c_str(), nullptr, nullptr,
                                                    desired_->port, txt);
      if (result == AVAHI_ERR_COLLISION) {
        char* alternative = avahi_alternative_service_name(currentName_.c_str());
        currentName_ = truncatedServiceName(alternative);
        avahi_free(alternative);
      }
    }
    avahi_string_list_free(txt);
    // Added services are not announced before the commit, which is skipped when adding failed.
    if (result >= 0) result = avahi_entry_group_commit(group_);
    if (result < 0) {
      kLog.error(std::string("mDNS advertisement failed: ") + avahi_strerror(result));
      avahi_entry_group_reset(group_);
      setStatus(Status::failed);
      return;
    }
    registered_ = *desired_;
    // Stores the name in use, say "Desk #2" for a requested "Desk", since the comparison above is
    // made against currentName_. With the requested name each apply() would register again.
    registered_->name = currentName_;
    setStatus(Status::registering);
  }

  void setStatus(Status status) {
    // Repeats are dropped, so a rename during registration is not reported separately; the new
    // name arrives with the next status.
    if (status == status_) return;
    status_ = status;
    std::weak_ptr<StatusRelay> weak = relay_;
    // Copied while the lock is held, because the task runs later on the owner's executor without
    // it.
    std::string name = currentName_;
    owner_.post([weak, status, name = std::move(name)] {
      // The task may outlive the advertiser. The relay is gone by then, and the report is dropped.
      auto relay = weak.lock();
      if (relay && relay->handler) relay->handler(status, name);
    });
  }

  base::Executor& owner_;  // outlives this
  std::shared_ptr<StatusRelay> relay_ = std::make_shared<StatusRelay>();  // owner's executor only
  bool pollFailed_ = false;                                               // owner's executor only
  AvahiThreadedPoll* poll_ = nullptr;                                     // set on the owner's executor

  AvahiClient* client_ = nullptr;
  // Freed along with client_, so it must not be used after the client is gone.
  AvahiEntryGroup* group_ = nullptr;
  AvahiTimeout* reconnectTimeout_ = nullptr;
  std::optional<BonjourService> desired_;     // what the owner asked for
  std::optional<BonjourService> registered_;  // what the group holds, with the name in use
  std::string currentName_;                   // the desired name or its alternative
  // The status last posted to the owner, not necessarily delivered yet.
  Status status_ = Status::withdrawn;
  bool reconnectAfterRelease_ = false;
  bool daemonMissingLogged_ = false;
  bool clientFailureLogged_ = false;
};

}  // namespace

// With a two-byte character in bytes 62 and 63, byte 63 is a continuation byte, so the cut moves
// from 63 to 62 and the character is dropped whole.
std::string truncatedServiceName(const std::string& name) {
  if (name.size() <= kMaximumServiceNameLength) return name;
  std::size_t end = kMaximumServiceNameLength;
  // Step back over UTF-8 continuation bytes so no character is split.
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xC0) == 0x80) --end;
  return name.substr(0, end);
}

std::unique_ptr<network::BonjourAdvertiser> makeAvahiBonjourAdvertiser(base::Executor& owner) {
  return std::make_unique<AvahiBonjourAdvertiser>(owner);
}

}  // namespace tandrel::platform
