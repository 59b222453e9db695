// Interoperability with an independent Python implementation of secure frames
// (tests/peers/secure_frame_peer.py, over python3-cryptography).

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/companion_length_prefixed_frame_decoder.h"
#include "protocol/companion_secure_frame_codec.h"
#include "protocol/companion_secure_message.h"
#include "support/python_json_peer.h"
#include "support/test_environment.h"

namespace tandrel::protocol {
namespace {

using base::Bytes;
using base::ByteView;
using base::Json;
using Codec = CompanionSecureFrameCodec;

using testing::kSystemPython;

bool peerAvailable() {
  return testing::runShell(std::string(kSystemPython) + " -c 'import cryptography' >/dev/null 2>&1") == 0;
}

#define REQUIRE_PEER()                                                                  \
  do {                                                                                  \
    if (!peerAvailable()) GTEST_SKIP() << "needs " << kSystemPython << " with python3-cryptography"; \
  } while (0)

// Runs the peer on `requests` and returns its responses.
Json runPeer(const Json& requests) {
  testing::TempDir dir;
  const auto input = dir.path() / "requests.json";
  std::ofstream(input) << Json{{"requests", requests}}.dump();
  const auto script = testing::sourceDir() / "tests/peers/secure_frame_peer.py";
  std::string output;
  const int status =
      testing::runShell(std::string(kSystemPython) + " '" + script.string() + "' < '" + input.string() + "'", &output);
  EXPECT_EQ(status, 0) << output;
  auto parsed = base::parseJson(output);
  EXPECT_TRUE(parsed) << output;
  return parsed ? (*parsed)["responses"] : Json::array();
}

Bytes fromHex(const std::string& hex) {
  Bytes out;
  EXPECT_TRUE(base::fromHex(hex, out));
  return out;
}

Json videoJson(const CompanionH264Frame& frame) {
  return {{"presentationTimeValue", frame.presentationTimeValue},
          {"presentationTimeScale", frame.presentationTimeScale},
          {"durationValue", frame.durationValue},
          {"durationTimeScale", frame.durationTimeScale},
          {"isKeyFrame", frame.isKeyFrame},
          {"avccPayload", base::toHex(frame.avccPayload)},
          {"appliedInputRequestID",
           frame.appliedInputRequestID ? Json(frame.appliedInputRequestID->rawValue.text()) : Json(nullptr)}};
}

std::vector<CompanionH264Frame> sampleFrames() {
  CompanionH264Frame large;
  large.avccPayload.resize(300'000);
  for (std::size_t i = 0; i < large.avccPayload.size(); ++i) {
    large.avccPayload[i] = static_cast<std::uint8_t>(i * 31 + 7);
  }
  large.presentationTimeValue = 1'234'567'890'123;
  large.presentationTimeScale = 1'000'000'000;
  large.durationValue = 16'666'667;
  large.durationTimeScale = 1'000'000'000;
  large.isKeyFrame = true;
  large.appliedInputRequestID = CompanionRequestID::random();

  CompanionH264Frame empty;
  empty.presentationTimeValue = -1;
  empty.presentationTimeScale = -600;
  return {large, empty};
}

Bytes sessionKey() { return Codec::randomBytes(32).value(); }

TEST(CompanionSecureFramePeer, PeerSealsAndOurCodecOpens) {
  REQUIRE_PEER();
  const Bytes key = sessionKey();
  const auto frames = sampleFrames();
  const std::vector<std::string> jsonTexts = {
      R"({"payload":1,"type":"ping"})",
      R"({"payload":18446744073709551615,"type":"pong"})",
      R"({"payload":{"é":"a/b"},"type":"notYetKnown"})",
  };
  Json sealed = {{"op", "seal"},
                 {"key", base::toHex(key)},
                 {"frames",
                  {{{"sequence", 0}, {"json", jsonTexts[0]}},
                   {{"sequence", 1}, {"video", videoJson(frames[0])}},
                   {{"sequence", 2}, {"json", jsonTexts[1]}},
                   {{"sequence", 3}, {"video", videoJson(frames[1])}},
                   {{"sequence", 4}, {"json", jsonTexts[2]}}}}};
  Json responses = runPeer(Json::array({sealed}));
  ASSERT_EQ(responses.size(), 1u);
  const Bytes stream = fromHex(responses[0]["stream"].get<std::string>());

  // Through the splitter in uneven receives, then open with 0, 1, 2, ...
  CompanionLengthPrefixedFrameDecoder decoder;
  std::vector<CompanionSecureMessage> messages;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t size = std::min<std::size_t>(stream.size() - at, 1 + (at % 9973));
    auto bodies = decoder.append(ByteView(stream).subspan(at, size));
    ASSERT_TRUE(bodies);
    for (const auto& body : *bodies) {
      auto opened = Codec::open(body, key, messages.size());
      ASSERT_TRUE(opened) << opened.error().errorDescription();
      messages.push_back(std::move(*opened));
    }
    at += size;
  }
  EXPECT_TRUE(decoder.bufferedData().empty());
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], CompanionSecureMessage::ping(1));
  ASSERT_TRUE(messages[1].isVideoFrame());
  EXPECT_EQ(*messages[1].videoFramePayload(), frames[0]);
  EXPECT_EQ(messages[2], CompanionSecureMessage::pong(18446744073709551615u));
  ASSERT_TRUE(messages[3].isVideoFrame());
  EXPECT_EQ(*messages[3].videoFramePayload(), frames[1]);
  EXPECT_TRUE(messages[4].isUnknown());
  EXPECT_EQ(messages[4].type(), "notYetKnown");
}

TEST(CompanionSecureFramePeer, OurCodecSealsAndPeerOpens) {
  REQUIRE_PEER();
  const Bytes key = sessionKey();
  const auto frames = sampleFrames();
  const std::string ping = CompanionSecureMessage::ping(42).encode().value();
  const std::string videoAsJson = CompanionSecureMessage::videoFrame(frames[1]).encode().value();

  Bytes stream;
  auto add = [&stream](const Bytes& unit) { stream.insert(stream.end(), unit.begin(), unit.end()); };
  add(Codec::sealUnit(key, 7, Codec::kJsonMessageFlags, base::asBytes(ping)).value());
  add(Codec::sealBinaryVideoFrameUnit(key, 8, frames[0]).value());
  add(Codec::sealUnit(key, 9, Codec::kBinaryVideoFrameFlags, Codec::encodeBinaryVideoFrame(frames[1])).value());
  add(Codec::sealUnit(key, 10, Codec::kJsonMessageFlags, base::asBytes(videoAsJson)).value());

  Json request = {{"op", "open"}, {"key", base::toHex(key)}, {"stream", base::toHex(stream)}, {"firstSequence", 7}};
  Json tampered = request;
  Bytes changed = stream;
  changed[4 + 3] = Codec::kBinaryVideoFrameFlags;  // the first frame's flags
  tampered["stream"] = base::toHex(changed);
  Json otherKey = request;
  otherKey["key"] = base::toHex(sessionKey());

  Json responses = runPeer(Json::array({request, tampered, otherKey}));
  ASSERT_EQ(responses.size(), 3u);
  ASSERT_TRUE(responses[0].contains("frames")) << responses[0].dump();
  const Json& opened = responses[0]["frames"];
  ASSERT_EQ(opened.size(), 4u);
  EXPECT_EQ(opened[0]["sequence"], 7);
  EXPECT_EQ(opened[0]["json"], ping);
  EXPECT_EQ(opened[1]["sequence"], 8);
  EXPECT_EQ(opened[1]["video"], videoJson(frames[0]));
  EXPECT_EQ(opened[2]["video"], videoJson(frames[1]));
  EXPECT_EQ(opened[3]["json"], videoAsJson);
  EXPECT_EQ(responses[1], Json({{"error", "authentication"}}));
  EXPECT_EQ(responses[2], Json({{"error", "authentication"}}));
}

TEST(CompanionSecureFramePeer, ServerProofMatches) {
  REQUIRE_PEER();
  struct Case {
    const char* name;
    std::string fingerprint;
  } cases[] = {
      {"hex fingerprint", "3F:A0:11:9C"},
      {"empty fingerprint", ""},
      {"non-ASCII fingerprint", "ключ/é"},
  };
  Json requests = Json::array();
  std::vector<std::string> ours;
  for (const auto& c : cases) {
    const Bytes key = sessionKey();
    const Bytes clientNonce = Codec::randomBytes(32).value();
    const Bytes serverNonce = Codec::randomBytes(32).value();
    requests.push_back({{"op", "proof"},
                        {"key", base::toHex(key)},
                        {"fingerprint", c.fingerprint},
                        {"clientNonce", base::toHex(clientNonce)},
                        {"serverNonce", base::toHex(serverNonce)}});
    ours.push_back(base::toHex(Codec::serverProof(key, c.fingerprint, clientNonce, serverNonce)));
  }
  Json responses = runPeer(requests);
  ASSERT_EQ(responses.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(responses[i]["proof"], ours[i]);
  }
}

}  // namespace
}  // namespace tandrel::protocol
