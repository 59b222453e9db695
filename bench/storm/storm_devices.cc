/*
 * Loads a companion with several paired devices at once and counts what it answers. open()
 * connects the devices one by one in the order of their keys, and that order fixes the roles in
 * run(): the first gets the thread of stream(), the rest one thread of type() each. The threads
 * share only atomic counters and the failure text, which a mutex guards. run() needs a successful
 * open() with at least one key before it, and its counts are ready once it has joined the threads.
 */
#include "storm/storm_devices.h"

#include <optional>
#include <thread>

#include "protocol/companion_secure_message.h"
#include "storm/namespace_thread.h"
#include "support/input_event_builders.h"

namespace tandrel::bench {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;
using Clock = std::chrono::steady_clock;
using Builders = testing::InputEventBuilders;

// Reads until the acknowledgement of `id`; anything else the companion
// sends meanwhile is read and dropped. The error text, "" on success.
std::string awaitAcknowledgement(testing::DeviceClient& device, const CompanionRequestID& id) {
  // The deadline is tested only between reads, so a steady flow of other messages cannot hold the
  // caller forever, though a read begun just before it may still wait its own 30 s.
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    auto message = device.readSecure(30s);
    if (!message) return "read: " + message.error();
    const auto* ack = message->payloadOf<Kind::acknowledgement>();
    if (ack && ack->requestID == id) return ack->errorMessage.value_or("");
  }
  return "no acknowledgement";
}

}  // namespace

std::unique_ptr<testing::DeviceClient> connectInside(const StormEndpoint& endpoint, std::string* error) {
  std::unique_ptr<testing::DeviceClient> device;
  // The client comes out through the captured variable, because the return value only tells
  // whether the namespace was entered. A failed connection thus leaves the text connectTo wrote,
  // and only a failed entry replaces it.
  const bool entered = runInNamespace(
      endpoint.ns, [&] { device = testing::DeviceClient::connectTo(endpoint.host, endpoint.port, error); });
  if (!entered) *error = "cannot enter the namespace " + endpoint.ns;
  return device;
}

std::string stormClipboardText(const std::string& sender, std::size_t round) {
  std::string text(kClipboardTextBytes, 'x');
  const std::string head = sender + " round " + std::to_string(round) + " ";
  // Overwrites as many characters as the head has, so the length stays at kClipboardTextBytes:
  // "device 3 round 12 " takes the place of the first 18 x's and 1,048,558 remain.
  text.replace(0, head.size(), head);
  return text;
}

bool waitForHello(const StormEndpoint& endpoint, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // The pause sits in the loop's step, so it comes after a failed try and never after a successful
  // one. The error of each try is dropped, and so is the client that proves the companion answers.
  for (std::string error; Clock::now() < deadline; std::this_thread::sleep_for(250ms)) {
    if (connectInside(endpoint, &error)) return true;
  }
  return false;
}

CompanionStorm::CompanionStorm(StormEndpoint endpoint, std::vector<testing::PairedDeviceKeys> keys)
    : endpoint_(std::move(endpoint)), keys_(std::move(keys)) {}

CompanionStorm::~CompanionStorm() = default;

// Stops at the first device that fails; those opened before it stay in devices_ until close() or
// destruction.
bool CompanionStorm::open() {
  for (const auto& keys : keys_) {
    std::string error;
    auto device = connectInside(endpoint_, &error);
    if (!device) {
      fail(error);
      return false;
    }
    auto accepted = device->startSession(keys, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
    if (!accepted) {
      // Only opened devices are in the list, so its size plus one numbers the failing one: with
      // two open, the text says "session 3".
      fail("session " + std::to_string(devices_.size() + 1) + ": " + accepted.error());
      return false;
    }
    devices_.push_back(std::move(device));
  }
  return true;
}

void CompanionStorm::run(std::chrono::seconds duration, const std::function<void()>& sample) {
  const auto end = Clock::now() + duration;
  std::vector<std::thread> threads;
  // Every worker gets the same end, so all stop issuing new rounds at about the same time,
  // whichever thread started first.
  threads.emplace_back([this, end] { stream(*devices_[0], end); });
  for (std::size_t index = 1; index < devices_.size(); ++index) {
    threads.emplace_back([this, index, end] { type(*devices_[index], static_cast<int>(index), end); });
  }
  while (Clock::now() < end) {
    sample();
    std::this_thread::sleep_for(250ms);
  }
  for (auto& thread : threads) thread.join();
  // counts_ is a plain struct read without the lock, so it is filled only after the joins, when no
  // worker can still be counting.
  counts_ = {frames_.load(), pointerMoves_.load(), keysTyped_.load(), clipboardSets_.load()};
}

void CompanionStorm::close() { devices_.clear(); }

std::string CompanionStorm::failure() const {
  std::lock_guard guard(lock_);
  return failure_;
}

void CompanionStorm::fail(const std::string& why) {
  std::lock_guard guard(lock_);
  // Keeps the first failure, since the later ones are often just its consequences on other
  // threads.
  if (failure_.empty()) failure_ = why;
}

// Full size at 30 frames a second, as a tablet asks; a receipt for every
// frame keeps the flight window open, and the pointer moving keeps the
// screen (the cursor is drawn into the frames) changing.
void CompanionStorm::stream(testing::DeviceClient& device, Clock::time_point end) {
  protocol::CompanionStreamRequest request;
  request.requestID = CompanionRequestID::random();
  request.framesPerSecond = 30;
  request.bitrate = 8'000'000;
  request.prefersBinaryVideoFrames = true;
  if (!device.sendSecure(CompanionSecureMessage::make<Kind::startStream>(request))) {
    fail("stream: send failed");
    return;
  }
  std::size_t move = 0;
  auto nextMove = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= nextMove) {
      const auto [x, y] = stormPointerPosition(move);
      auto event = Builders::move(x, y);
      event.requestID = CompanionRequestID::random();
      if (!device.sendSecure(CompanionSecureMessage::make<Kind::input>(event))) {
        fail("stream: send failed");
        return;
      }
      ++move;
      // Steps from the planned time, not from now, so a read that overran the interval is made up
      // for by the next passes, one move per pass.
      nextMove += kPointerMoveInterval;
    }
    // The short timeout brings the loop back to the pointer and the end time even when no frame
    // arrives; a timeout is therefore no failure.
    auto message = device.readSecure(100ms);
    if (!message) {
      if (message.error() == "timeout") continue;
      fail("stream: " + message.error());
      return;
    }
    if (const auto* frame = message->videoFramePayload()) {
      ++frames_;
      device.sendSecure(CompanionSecureMessage::make<Kind::videoFrameReceipt>({frame->presentationTimeValue}));
    } else if (const auto* ack = message->payloadOf<Kind::acknowledgement>()) {
      if (ack->requestID == request.requestID && ack->errorMessage) fail("stream: " + *ack->errorMessage);
      // Moves are counted when acknowledged, not when sent: any acknowledgement that does not
      // carry the stream request's ID counts as one.
      if (ack->requestID != request.requestID) ++pointerMoves_;
    }
  }
  const auto stop = CompanionRequestID::random();
  device.sendSecure(CompanionSecureMessage::make<Kind::stopStream>(stop));
  // Frames still arriving before this acknowledgement are read and dropped, so they are neither
  // counted nor given a receipt.
  if (const std::string error = awaitAcknowledgement(device, stop); !error.empty()) fail("stop: " + error);
}

// A failure ends only this typist; the other threads go on until the end time.
void CompanionStorm::type(testing::DeviceClient& device, int index, Clock::time_point end) {
  const auto request = [&](CompanionSecureMessage message, const CompanionRequestID& id) {
    if (!device.sendSecure(message)) return std::string("send failed");
    return awaitAcknowledgement(device, id);
  };
  for (std::size_t round = 0; Clock::now() < end; ++round) {
    for (int key = 0; key < kKeysPerClipboardSet && Clock::now() < end; ++key) {
      // Each round starts one letter further on and wraps after z: round 25, key 3 gives 28 % 26 =
      // 2, a "c".
      const std::string character(1, static_cast<char>('a' + (round + static_cast<std::size_t>(key)) % 26));
      for (bool down : {true, false}) {
        auto event = Builders::key(0, down, character);
        event.requestID = CompanionRequestID::random();
        if (const std::string error = request(CompanionSecureMessage::make<Kind::input>(event), event.requestID);
            !error.empty()) {
          fail("typist " + std::to_string(index) + ": key: " + error);
          return;
        }
      }
      // Counts a key once both its press and its release were acknowledged.
      ++keysTyped_;
    }
    // The end time is not tested again here, so a round cut short in its keys still sets its text.
    const auto id = CompanionRequestID::random();
    const std::string text = stormClipboardText("device " + std::to_string(index), round);
    if (const std::string error = request(CompanionSecureMessage::make<Kind::clipboardSet>({id, text}), id);
        !error.empty()) {
      fail("typist " + std::to_string(index) + ": clipboard: " + error);
      return;
    }
    ++clipboardSets_;
  }
}

}  // namespace tandrel::bench
