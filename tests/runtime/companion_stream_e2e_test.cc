// A stream end to end over TCP on 127.0.0.1: our device client starts it,
// real x264 frames are handed to the runtime from a thread of their own,
// and the device gets the format first, every frame in order, and the
// acknowledgements and refusals of stream control. Every encoder completion
// must run exactly once (the suite also runs under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/runtime/fake_screen_capture_pipeline.h"
#include "support/device_client.h"
#include "support/runtime_test_server.h"
#include "support/test_environment.h"
#include "support/x264_test_stream.h"

namespace tandrel::runtime {
namespace {

using namespace std::chrono_literals;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using testing::DeviceClient;
using Kind = protocol::CompanionSecureMessageKind;

// The test encodes this many frames, reads exactly this many frame messages, and expects ffprobe
// to count the same number, so a dropped frame shows as a failed read instead of a shorter list.
constexpr int kFrameCount = 45;

// Connects and opens a session but starts no stream; the caller does that. Null comes back only
// when the connection fails. A refused session is recorded as a test failure and the client is
// still returned.
std::unique_ptr<DeviceClient> streamingDevice(testing::RuntimeTestServer& server,
                                              const testing::PairedDeviceKeys& keys) {
  std::string error;
  auto client = DeviceClient::connect(server.port(), &error);
  EXPECT_NE(client, nullptr) << error;
  if (!client) return nullptr;
  auto accepted = client->startSession(keys, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
  EXPECT_TRUE(accepted.hasValue()) << (accepted ? "" : accepted.error());
  return client;
}

// The error message of the next acknowledgement; "no acknowledgement" else.
std::optional<std::string> acknowledgementOf(DeviceClient& client, const CompanionRequestID& id) {
  // Takes exactly one message off the connection and skips nothing. A video message that arrives
  // first would be consumed and reported as a missing acknowledgement, so callers ask only while
  // no video is waiting to be read.
  auto message = client.readSecure();
  if (!message) return "no acknowledgement: " + message.error();
  const auto* acknowledgement = message->payloadOf<Kind::acknowledgement>();
  if (!acknowledgement) return "no acknowledgement: " + std::string(message->type());
  // Every failure becomes a text, so it can equal neither the nullopt that stands for acceptance
  // nor an expected refusal.
  if (acknowledgement->requestID != id) return "another request's acknowledgement";
  return acknowledgement->errorMessage;
}

// One round trip: nullopt means the request was accepted, a text is the refusal or what went
// wrong. The id must be the one inside the message, because the answer is matched against it
// alone.
std::optional<std::string> request(DeviceClient& client, const CompanionSecureMessage& message,
                                   const CompanionRequestID& id) {
  if (!client.sendSecure(message)) return "not sent";
  return acknowledgementOf(client, id);
}

TEST(StreamEndToEnd, RealFramesArriveFormatFirstAndInOrderAndEveryCompletionRunsOnce) {
  const auto frames = testing::encodeX264TestStream(320, 240, kFrameCount);
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kFrameCount));
  ASSERT_TRUE(frames[0].isKeyFrame);
  ASSERT_EQ(frames[0].parameterSets.size(), 2u) << "SPS and PPS";

  testing::RuntimeTestServer server;
  const auto keys = server.addPairedDevice();
  auto device = streamingDevice(server, keys);
  // The second device is paired with keys of its own, so its refusal below is about another
  // device, not a second session of the first.
  auto other = streamingDevice(server, server.addPairedDevice());
  ASSERT_TRUE(device && other);

  protocol::CompanionStreamRequest start;
  start.requestID = CompanionRequestID::random();
  start.framesPerSecond = 30;
  start.bitrate = 2'000'000;
  start.prefersBinaryVideoFrames = true;
  EXPECT_EQ(request(*device, CompanionSecureMessage::make<Kind::startStream>(start), start.requestID), std::nullopt);
  auto refused = start;
  // A fresh ID ties the refusal to this request; the rest is the same request that was just
  // accepted from the first device.
  refused.requestID = CompanionRequestID::random();
  EXPECT_EQ(request(*other, CompanionSecureMessage::make<Kind::startStream>(refused), refused.requestID),
            "The video stream is already in use by another iPad.");
  const auto capID = CompanionRequestID::random();
  // This session does hold the stream, so the refusal is about the kind of stream and not about
  // who controls it.
  EXPECT_EQ(request(*device, CompanionSecureMessage::make<Kind::setVideoTierCap>({capID}), capID),
            "The active video stream is not adaptive.");

  // One counter per frame, because a single total could hide a completion that ran twice behind
  // one that never ran. Atomics can't be copied or moved, so the vector gets its full size here
  // and must not grow.
  std::vector<std::atomic<int>> completions(frames.size());
  std::thread encoderDelivery([&] {
    for (std::size_t index = 0; index < frames.size(); ++index) {
      // The index is copied into the completion, which may run after the loop has moved on; the
      // counters are shared by reference.
      server.capture().deliver(frames[index], [&completions, index] { completions[index].fetch_add(1); });
    }
  });

  // The acknowledgements were already read by the requests above, so the next message on this
  // connection has to be the stream's first.
  auto first = device->readSecure();
  ASSERT_TRUE(first.hasValue()) << first.error();
  const auto* format = first->payloadOf<Kind::videoFormat>();
  ASSERT_NE(format, nullptr) << "the format comes first, not " << first->type();
  EXPECT_EQ(format->width, 320);
  EXPECT_EQ(format->height, 240);
  EXPECT_EQ(format->parameterSets, frames[0].parameterSets);
  std::vector<protocol::CompanionH264Frame> received;
  while (received.size() < frames.size()) {
    auto message = device->readSecure();
    ASSERT_TRUE(message.hasValue()) << message.error() << " after " << received.size() << " frames";
    const auto* frame = message->videoFramePayload();
    ASSERT_NE(frame, nullptr) << message->type();
    // The frame is copied because the message it belongs to ends with each turn of the loop.
    received.push_back(*frame);
  }
  // All deliveries have returned after this, so the stop further down can't overtake one of the
  // counted frames.
  encoderDelivery.join();
  for (std::size_t index = 0; index < frames.size(); ++index) {
    // Comparing by position catches a swapped, repeated or missing frame, since each would shift
    // the ones behind it.
    EXPECT_EQ(received[index].presentationTimeValue, frames[index].presentationTime.value) << index;
    EXPECT_EQ(received[index].avccPayload, frames[index].avccPayload) << index;
    EXPECT_EQ(received[index].isKeyFrame, frames[index].isKeyFrame) << index;
  }

  // An extra check for machines that have ffprobe; the comparisons above don't depend on it.
  if (testing::hasTool("ffprobe")) {
    testing::TempDir folder;
    const auto path = folder.path() / "stream.h264";
    // The unnamed stream closes at the end of this statement, so the file is fully written before
    // ffprobe opens it.
    std::ofstream(path, std::ios::binary) << testing::annexB(*format, received);
    std::string output;
    EXPECT_EQ(testing::runShell("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=nb_read_frames,width,height -of csv=p=0 '" +
                                    path.string() + "'",
                                &output),
              0);
    // ffprobe prints the fields in its own order, not the order asked for, so the line reads
    // 320,240,45 although the frame count is named first.
    EXPECT_EQ(output, "320,240," + std::to_string(kFrameCount) + "\n") << "ffprobe decodes every frame";
  }

  const auto stopID = CompanionRequestID::random();
  EXPECT_EQ(request(*device, CompanionSecureMessage::make<Kind::stopStream>(stopID), stopID), std::nullopt);
  // The same stop sent again is refused: the first one gave up control, and repeating its ID
  // doesn't bring back the earlier success.
  EXPECT_EQ(request(*device, CompanionSecureMessage::make<Kind::stopStream>(stopID), stopID),
            "This session does not control the video stream.");
  const auto keyFrameID = CompanionRequestID::random();
  EXPECT_EQ(request(*device, CompanionSecureMessage::make<Kind::requestKeyFrame>(keyFrameID), keyFrameID),
            "This session does not control the video stream.");

  // Frames after the stop are released at once, from the delivering thread.
  std::atomic<int> late{0};
  std::thread lateDelivery([&] { server.capture().deliver(frames[1], [&late] { late.fetch_add(1); }); });
  lateDelivery.join();
  // Checked straight after the join without waiting, because the completion has to have run before
  // deliver returned.
  EXPECT_EQ(late.load(), 1);
  // A frame can reach the device before its completion has run, so this waits until each counter
  // has left zero. The exact count is checked afterwards, where a second run would show as 2.
  ASSERT_TRUE(server.waitUntil([&] {
    for (const auto& count : completions) {
      if (count.load() == 0) return false;
    }
    return true;
  }));
  for (std::size_t index = 0; index < completions.size(); ++index) EXPECT_EQ(completions[index].load(), 1) << index;
  EXPECT_EQ(server.onMain([&] { return server.runtime().streamLease().isIdle(); }), true);
}

}  // namespace
}  // namespace tandrel::runtime
