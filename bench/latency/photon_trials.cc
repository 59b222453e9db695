/*
 * Times key presses through to the picture that shows their effect, over the companion's own
 * session or over RFB. Each run function opens its viewer, feeds the black or white pictures it
 * sees into ShownPictures, and supplies a function that sends a key. pressAndWatch drives both in
 * the same way: press, wait for the matching picture, then fetch the window's own times for that
 * flip. The expected colour follows from the parity of the flip count, so no other key presses may
 * reach the window during a run.
 */
#include "latency/photon_trials.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "latency/h264_luma_probe.h"
#include "protocol/companion_secure_message.h"
#include "storm/rfb_client.h"
#include "support/input_event_builders.h"

namespace tandrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

// Applies to each of a trial's two waits, so a failing trial can take about ten seconds.
constexpr std::chrono::seconds kTrialLimit{5};
constexpr std::uint32_t kKeysymA = 'a';

// What the viewer last showed at the probe point.
struct Picture {
  bool white = false;
  Clock::time_point receivedAt, shownAt;
  std::optional<Clock::time_point> grabbedAt, firstBytesAt;
  std::optional<CompanionRequestID> appliedInput;
};

// The pictures a viewer shows, from its reading thread to the trials.
class ShownPictures {
 public:
  void show(Picture picture) {
    {
      std::lock_guard guard(mutex_);
      pictures_.push_back(picture);
    }
    changed_.notify_all();
  }
  // The first picture from `from` on that shows `white`.
  std::optional<Picture> waitFor(bool white, std::size_t from, std::chrono::milliseconds limit) {
    // Pictures are never removed, so an index from count() stays valid. The condition is tested
    // before sleeping, so a picture that came in before the call is found too; a timeout gives
    // none.
    std::unique_lock lock(mutex_);
    std::optional<Picture> found;
    changed_.wait_for(lock, limit, [&] {
      for (std::size_t index = from; index < pictures_.size(); ++index) {
        if (pictures_[index].white == white) {
          found = pictures_[index];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard guard(mutex_);
    return pictures_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Picture> pictures_;
};

// Presses (and releases) a key `count` times at a random 16-48 ms gap so
// the presses fall at every phase of the viewer's updates; each trial waits
// for the window's flip and the first picture that shows it.
PhotonRun pressAndWatch(const FlipWindow& window, ShownPictures& shown, std::size_t count,
                        const std::function<bool(bool down, CompanionRequestID id)>& key) {
  PhotonRun run;
  // The fixed seed repeats the same series of gaps in every run, which keeps the two viewers
  // comparable.
  std::mt19937 random(41);
  std::uniform_int_distribution<int> gapMs(16, 48);
  const std::size_t firstFlip = window.flips();
  // The window starts black, so an odd number of flips means it is white now. Searching from index
  // 0 accepts a picture that has already arrived.
  if (!shown.waitFor(window.flips() % 2 == 1, 0, 30s)) {
    run.failure = "the viewer never showed the window";
    return run;
  }
  for (std::size_t index = 0; index < count; ++index) {
    // With 3 flips so far the window is white, and the next press, flip index 3, turns it black: 3
    // % 2 is 1, so white is false.
    const bool white = (firstFlip + index) % 2 == 0;
    // Counted before the key goes out: this leaves out older pictures of the same colour, and a
    // fast reply cannot slip in ahead of the count.
    const std::size_t from = shown.count();
    const CompanionRequestID press = CompanionRequestID::random();
    PhotonTrial trial;
    trial.sentAt = Clock::now();
    if (!key(true, press)) {
      run.failure = "the key press could not be sent";
      return run;
    }
    const auto picture = shown.waitFor(white, from, kTrialLimit);
    // One press makes one flip, so this trial's flip has the index firstFlip + index.
    if (!window.waitForFlip(firstFlip + index, kTrialLimit, &trial.flip) || !picture) {
      run.failure = "trial " + std::to_string(index + 1) + ": no " + (white ? "white" : "black") + " picture";
      return run;
    }
    trial.grabbedAt = picture->grabbedAt;
    trial.firstBytesAt = picture->firstBytesAt;
    trial.receivedAt = picture->receivedAt;
    trial.shownAt = picture->shownAt;
    // An empty appliedInput compares unequal, so this stays false for RFB.
    trial.appliedInputNamed = picture->appliedInput == press;
    run.trials.push_back(trial);
    // The window flips on presses only, so nothing waits for the release; its fresh ID cannot be
    // taken for the press's.
    if (!key(false, CompanionRequestID::random())) {
      run.failure = "the key release could not be sent";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs(random)));
  }
  return run;
}

// The time is value / scale seconds: 1,500,000 at a scale of 1,000,000 becomes 1.5 s. Multiplying
// in long double avoids the overflow a 64-bit integer product could have. A scale of zero or less
// gives the clock's epoch.
Clock::time_point steadyAt(std::int64_t value, std::int32_t scale) {
  if (scale <= 0) return {};
  const auto nanoseconds = static_cast<long double>(value) * 1e9L / static_cast<long double>(scale);
  return Clock::time_point(std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds)));
}

}  // namespace

PhotonRun runCompanionTrials(const StormEndpoint& endpoint, const testing::PairedDeviceKeys& keys,
                             const FlipWindow& window, ProbePoint probe, std::size_t count) {
  PhotonRun run;
  std::string error;
  auto device = connectInside(endpoint, &error);
  if (!device) return {{}, error};
  auto accepted = device->startSession(keys, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
  if (!accepted) return {{}, "session: " + accepted.error()};
  protocol::CompanionStreamRequest request;
  request.requestID = CompanionRequestID::random();
  request.framesPerSecond = 60;
  request.bitrate = 8'000'000;
  request.prefersBinaryVideoFrames = true;
  if (!device->sendSecure(CompanionSecureMessage::make<Kind::startStream>(request))) return {{}, "stream: send failed"};
  // The reader's receipts and the key presses share the session's
  // sequence numbers and socket: one unit at a time, in order.
  std::mutex sending;
  const auto send = [&](const CompanionSecureMessage& message) {
    std::lock_guard guard(sending);
    return device->sendSecure(message);
  };

  ShownPictures shown;
  std::atomic<bool> reading{true};
  // Needs no lock: the reader writes it, and this thread looks at it only after the join.
  std::string readFailure;
  std::thread reader([&] {
    // The probe is passed as a fraction because the decoder applies it to the size of the decoded
    // picture. The decoder lives on this thread alone.
    H264LumaProbe decoder(static_cast<double>(probe.x) / probe.screenWidth,
                          static_cast<double>(probe.y) / probe.screenHeight);
    if (!decoder.opened()) {
      readFailure = "libavcodec has no H.264 decoder";
      return;
    }
    while (reading) {
      // The short timeout lets the loop notice that reading has turned false, so the join below
      // does not hang on a silent stream.
      auto message = device->readSecure(100ms);
      if (!message) {
        if (message.error() == "timeout") continue;
        readFailure = "read: " + message.error();
        return;
      }
      // Taken before the receipt and the decoding, so their cost falls between receivedAt and
      // shownAt.
      const auto receivedAt = Clock::now();
      if (const auto* format = message->payloadOf<Kind::videoFormat>()) {
        decoder.setFormat(format->parameterSets, format->nalUnitHeaderLength);
      } else if (const auto* frame = message->videoFramePayload()) {
        // A receipt at once keeps the flight window open, as a device does.
        send(CompanionSecureMessage::make<Kind::videoFrameReceipt>({frame->presentationTimeValue}));
        if (const auto luma = decoder.decode(frame->avccPayload)) {
          shown.show({*luma > 128, receivedAt, Clock::now(),
                      steadyAt(frame->presentationTimeValue, frame->presentationTimeScale),
                      device->lastUnitStartedAt(), frame->appliedInputRequestID});
        }
      }
    }
  });
  run = pressAndWatch(window, shown, count, [&](bool down, CompanionRequestID id) {
    auto event = testing::InputEventBuilders::key(0, down, "a");
    // The companion's frames name the applied input by this ID, which pressAndWatch compares with
    // the press it sent.
    event.requestID = id;
    return send(CompanionSecureMessage::make<Kind::input>(event));
  });
  send(CompanionSecureMessage::make<Kind::stopStream>(CompanionRequestID::random()));
  reading = false;
  // The reader uses locals of this function by reference, so it must end before they do.
  reader.join();
  // A failure from the trials takes precedence over the reader's.
  if (run.failure.empty() && !readFailure.empty()) run.failure = readFailure;
  return run;
}

PhotonRun runVncTrials(const std::string& ns, const RfbViewerOptions& options, const FlipWindow& window,
                       ProbePoint probe, std::size_t count) {
  // Declared before the viewer, so it outlives the callback that refers to it.
  ShownPictures shown;
  std::string error;
  auto viewer = RfbClient::connect(ns, kVncPort, &error, [&](const RfbRectangle& rectangle) {
    // The right and bottom edges are exclusive: x 100 with width 50 covers 100 to 149. Updates
    // that miss the probe record nothing.
    if (probe.x < rectangle.x || probe.y < rectangle.y || probe.x >= rectangle.x + rectangle.width ||
        probe.y >= rectangle.y + rectangle.height) {
      return;
    }
    // For a rectangle at 100, 50 that is 200 wide with 4 bytes per pixel, a probe at 110, 52 gives
    // (2 * 200 + 10) * 4 = 1640.
    const std::size_t at = (std::size_t{static_cast<std::size_t>(probe.y - rectangle.y)} * rectangle.width +
                            static_cast<std::size_t>(probe.x - rectangle.x)) *
                           rectangle.bytesPerPixel;
    // The pixels need no decoding here, so one time serves as both received and shown.
    const auto now = Clock::now();
    shown.show({rectangle.pixels[at] > 128, now, now, std::nullopt, std::nullopt, std::nullopt});
  }, options);
  if (!viewer) return {{}, error};
  if (!viewer->takeUpdates()) return {{}, "x11vnc closed the connection"};
  return pressAndWatch(window, shown, count,
                       [&](bool down, CompanionRequestID) { return viewer->key(kKeysymA, down); });
}

}  // namespace tandrel::bench
