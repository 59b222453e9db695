/*
 * Runs update rounds: a timer or the user starts check(), the worker fetches and verifies the
 * feed, and the main thread shows the outcome or an offer. Consent sends a second job to the
 * worker, which downloads and installs. The driver is a thin shell around a shared Core, so a
 * worker job can outlast it. The busy and stopped flags and the timer are touched on the main
 * thread only, while worker jobs use the dependencies, the feed address and the key, which stay as
 * constructed.
 */
#include "app/feed_companion_update_driver.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/log.h"

namespace tandrel::app {
namespace {

constexpr std::string_view kUpToDate = "You’re up to date.";
constexpr std::string_view kCheckFailed = "Couldn’t check for updates: ";
constexpr std::string_view kInstallFailed = "The update couldn’t be installed: ";
constexpr base::Logger kLog("update");

}  // namespace

// Worker jobs hold a strong reference, so the fetcher and installer live until the job ends.
// Timers, the start task and the offer's answer hold weak ones and do nothing once the core is
// gone.
class FeedCompanionUpdateDriver::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const CompanionUpdateConfiguration& configuration, Dependencies dependencies)
      : deps_(std::move(dependencies)),
        feedURL_(configuration.feedURL.value_or("")),
        publicKey_(base::base64Decode(configuration.publicKey.value_or("")).value_or(base::Bytes{})) {}

  // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
  // object.
  void start() {
    // The first check waits for the caller to return.
    deps_.main->post([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->arm();
    });
  }

  // A worker job already running is not interrupted; its result is dropped when it reaches the
  // main thread.
  void stop() {
    stopped_ = true;
    timer_.cancel();
  }

  bool busy() const { return busy_; }

  // With nothing stored, automatic checks are on.
  bool automatic() const { return deps_.defaults->valueOf<bool>(kUpdateAutomaticChecksKey).value_or(true); }

  void setAutomatic(bool enabled) {
    if (auto stored = deps_.defaults->setValue(kUpdateAutomaticChecksKey, enabled); !stored) {
      kLog.error("automatic checks not stored: " + stored.error().message);
    }
    // arm() reads the setting back from the defaults, so this starts the timer or leaves it
    // cancelled.
    arm();
  }

  // The next automatic check: a day after the last one, counted from the
  // stored time so that restarts do not check more often.
  void arm() {
    // Cancelling first keeps at most one timer pending, however often this is called.
    timer_.cancel();
    if (!automatic()) return;
    const auto now = deps_.wallClock->now();
    base::Executor::Duration delay{0};
    if (const auto last = deps_.defaults->date(kUpdateLastCheckKey)) {
      // Checked 20 hours ago, the next check is due in 4 hours. After 30 hours the difference is
      // -6 hours, which is raised to 0 and checks at once, as does a missing stored time.
      const auto due = *last + kUpdateCheckInterval;
      // A stored time in the future (a clock set back) waits one interval at most.
      delay = std::clamp<base::Executor::Duration>(due - now, base::Executor::Duration{0}, kUpdateCheckInterval);
    }
    // Counted through suspends, so a laptop asleep overnight checks on waking.
    timer_ = deps_.main->postAfterContinuous(delay, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->check(false);
    });
  }

  void check(bool userInitiated) {
    if (busy_) return;
    busy_ = true;
    const auto now = deps_.wallClock->now();
    // Stored before the fetch, so a failed check counts as well and the next automatic one waits
    // its day instead of retrying at once.
    if (auto stored = deps_.defaults->setValue(kUpdateLastCheckKey, now); !stored) {
      kLog.error("last check time not stored: " + stored.error().message);
    }
    timer_.cancel();
    deps_.worker->post([self = shared_from_this(), userInitiated]() mutable {
      auto release = self->fetchNewestRelease();
      // The last reference may be this one: it goes back to the main thread,
      // where the windows the core owns may be destroyed.
      auto* main = self->deps_.main;
      // The executor pointer is read beforehand because the capture moves `self` away within this
      // same call.
      main->post([self = std::move(self), userInitiated, release = std::move(release)]() mutable {
        if (!self->stopped_) self->checked(userInitiated, std::move(release));
      });
    });
  }

 private:
  using CheckResult = base::Expected<std::optional<CompanionUpdateRelease>, CompanionUpdateFeedError>;

  // Worker queue.
  CheckResult fetchNewestRelease() {
    auto feed = deps_.fetcher->fetch(feedURL_, kUpdateFeedMaxBytes);
    if (!feed) return base::unexpected(CompanionUpdateFeedError{feed.error().message});
    // The signature is fetched from its own address and, like the feed, is capped in size. Either
    // fetch failing ends the check before anything is parsed.
    auto signature = deps_.fetcher->fetch(signatureURL(feedURL_), kUpdateSignatureBytes);
    if (!signature) return base::unexpected(CompanionUpdateFeedError{signature.error().message});
    return verifiedNewestRelease(*feed, *signature, publicKey_, deps_.currentVersion, deps_.parseAppcast);
  }

  void checked(bool userInitiated, CheckResult result) {
    if (!result || !*result) {
      // Clearing the flag first lets the user start another check as soon as the message is shown.
      busy_ = false;
      arm();
      if (!result) kLog.error("check failed: " + base::printable(result.error().message));
      // Automatic checks stay silent when they fail or find nothing; a failure is still logged.
      if (userInitiated) {
        deps_.prompts->inform(result ? std::string(kUpToDate) : std::string(kCheckFailed) + result.error().message);
      }
      return;
    }
    CompanionUpdateRelease release = std::move(**result);
    const CompanionUpdateOffer offer{release.version, release.notes, deps_.installer != nullptr};
    // The round stays busy while the offer is open, so no second check can start behind it. The
    // core owns the prompts, so a strong reference kept in their callback would make the two keep
    // each other alive.
    deps_.prompts->offer(offer, [weak = weak_from_this(), release = std::move(release)](bool agreed) mutable {
      if (auto self = weak.lock()) self->answered(agreed, std::move(release));
    });
  }

  void answered(bool agreed, CompanionUpdateRelease release) {
    // Without an installer even a yes only ends the round, since the offer was just a notice.
    if (!agreed || !deps_.installer) {
      busy_ = false;
      arm();
      return;
    }
    deps_.worker->post([self = shared_from_this(), release = std::move(release)]() mutable {
      auto installed = self->downloadAndInstall(release);
      auto* main = self->deps_.main;
      main->post([self = std::move(self), version = release.version, installed = std::move(installed)] {
        if (!self->stopped_) self->installed(version, installed);
      });
    });
  }

  // Worker queue. Nothing downloaded is used before length and digest match
  // the signed feed.
  base::Expected<void, CompanionUpdateError> downloadAndInstall(const CompanionUpdateRelease& release) {
    auto file = deps_.installer->createDownloadFile();
    if (!file) return base::unexpected(std::move(file).error());
    auto digest = deps_.fetcher->download(release.archiveURL, file->get(), release.length);
    if (!digest) return base::unexpected(std::move(digest).error());
    // The digest was computed over the bytes written to the file, and the expected one comes from
    // the signed feed, so a match ties the archive to the signature.
    if (!base::crypto::constantTimeEqual(*digest, release.sha256)) {
      return base::unexpected(CompanionUpdateError{"The downloaded archive does not match the signed feed."});
    }
    // The installer gets the descriptor that was just downloaded to, not a path that would have to
    // be opened again.
    return deps_.installer->install(release.version, file->get());
  }

  void installed(const std::string& version, const base::Expected<void, CompanionUpdateError>& result) {
    busy_ = false;
    if (!result) {
      kLog.error("install failed: " + result.error().message);
      // The stored check time still stands, so the release is offered again at the next daily
      // check, not at once.
      arm();
      deps_.prompts->inform(std::string(kInstallFailed) + result.error().message);
      return;
    }
    kLog.notice("installed version " + version);
    if (deps_.afterInstall) deps_.afterInstall(version);
  }

  Dependencies deps_;
  std::string feedURL_;
  base::Bytes publicKey_;
  bool busy_ = false;
  bool stopped_ = false;  // the driver is gone; late results are dropped
  base::DelayedTask timer_;
};

FeedCompanionUpdateDriver::FeedCompanionUpdateDriver(const CompanionUpdateConfiguration& configuration,
                                                     Dependencies dependencies)
    : core_(std::make_shared<Core>(configuration, std::move(dependencies))) {
  core_->start();
}

FeedCompanionUpdateDriver::~FeedCompanionUpdateDriver() { core_->stop(); }

// False from the start of a check until its outcome is known, including while an offer waits for
// its answer and during the install.
bool FeedCompanionUpdateDriver::canCheckForUpdates() const { return !core_->busy(); }
bool FeedCompanionUpdateDriver::automaticallyChecksForUpdates() const { return core_->automatic(); }
void FeedCompanionUpdateDriver::setAutomaticallyChecksForUpdates(bool enabled) { core_->setAutomatic(enabled); }
void FeedCompanionUpdateDriver::checkForUpdates() { core_->check(true); }

// The suffix goes before the query: "feed.xml?c=1" becomes "feed.xml.sig?c=1".
std::string FeedCompanionUpdateDriver::signatureURL(const std::string& feedURL) {
  const auto query = feedURL.find('?');
  if (query == std::string::npos) return feedURL + ".sig";
  return feedURL.substr(0, query) + ".sig" + feedURL.substr(query);
}

}  // namespace tandrel::app
