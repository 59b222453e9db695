/*
 * Checks the JSON form of Companion messages: which texts are written, which are accepted, and how
 * typed payloads are reached. everyCase supplies messages for the whole kind table; they are
 * encoded, decoded, compared and encoded again, and their texts are also compared with those of a
 * Python writer. Tables of literal texts fix what a round trip cannot see, since an encoder and a
 * decoder can share one mistake. The remaining tests cover access to payloads, limits on text and
 * nesting, and the reply that sessionAcceptedReply builds for clients with and without extension
 * support.
 */
#include "protocol/companion_secure_message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "protocol/message_decode_table.h"
#include "protocol/payload_record_checks.h"
#include "support/python_json_peer.h"
#include "support/test_environment.h"

namespace tandrel::protocol {
namespace {

using Kind = CompanionSecureMessage::Kind;
using Message = CompanionSecureMessage;
using payload_checks::testRequestID;

// The dereference needs a well-formed UUID, so pass literals only.
base::Uuid uuid(const char* text) { return *base::Uuid::parse(text); }

// The name labels failures. It is finer than the kind, because several samples may share one kind
// and differ only in their payload.
struct Sample {
  const char* name;
  Message message;
};

// One message of every case, with payloads that exercise sorting at depth,
// "/" and non-ASCII text, Base64 with "/" and "+", large integers and
// fractions.
std::vector<Sample> everyCase() {
  const auto id = testRequestID();
  const auto machine = uuid("3F2504E0-4F89-11D3-9A0C-0305E82C3301");

  CompanionStreamRequest stream;
  stream.requestID = id;
  // The largest unsigned 32-bit value; a signed 32-bit field would turn it into -1.
  stream.displayID = 4294967295U;
  stream.framesPerSecond = 60;
  stream.bitrate = 12'000'000;
  stream.maximumWidth = 2560;
  stream.prefersBinaryVideoFrames = true;
  stream.maximumAdaptiveVideoTier = CompanionVideoTierCap::balanced;

  CompanionVideoTierCapCommand tierCap;
  tierCap.requestID = id;
  tierCap.maximumTier = CompanionVideoTierCap::constrained;
  // The sequence is the largest 64-bit value, which a double would round up to 2^64. 0.1 has no
  // exact binary form, so its text must parse back to the very same double. One goodput value is
  // absent and the other present, which covers both states of an optional inside a nested record.
  tierCap.networkSample = CompanionVideoNetworkSample{
      .sampleSequence = 18446744073709551615ULL,
      .roundTripP50Milliseconds = 12.5,
      .roundTripP95Milliseconds = 0.1,
      .receiveGoodputP50BitsPerSecond = std::nullopt,
      .receiveGoodputP95BitsPerSecond = 3.0e7,
      .roundTripSampleCount = 8,
      .goodputSampleCount = 0,
      .sampleWindowMilliseconds = 2000};

  CompanionH264Format format{1920, 1080, {{0x67, 0x42, 0xff}, {0x68, 0xce, 0x3c, 0x80}}, 4};

  CompanionH264Frame frame;
  frame.avccPayload = {0x00, 0x00, 0x00, 0x02, 0xfb, 0xff};  // Base64 with "+" and "/"
  // This is 2^53 + 1, the first whole number a double cannot hold. A JSON reader that went through
  // double would return 9007199254740992 and fail the round trip.
  frame.presentationTimeValue = 9'007'199'254'740'993;
  frame.presentationTimeScale = 1'000'000'000;
  frame.durationValue = 16'666'667;
  frame.durationTimeScale = 1'000'000'000;
  frame.isKeyFrame = true;
  frame.appliedInputRequestID = id;

  CompanionInputEvent input;
  input.requestID = id;
  input.kind = CompanionInputKind::key;
  input.keyCode = 65535;
  input.modifiers = 0x120000;
  input.character = "é";
  input.isDown = true;

  CompanionWakeRelayAllowlistCommand allowlist{id, {{machine, "AA:BB:CC:DD:EE:FF", "192.168.1.255", 9}}};
  CompanionWakeRelayRequest wake{id, machine, "AA:BB:CC:DD:EE:FF", "192.168.1.255", 9};
  CompanionWakeRelayResponse wakeResponse{id, machine, true, 102, std::nullopt};

  // The second display sits at a negative, fractional position and has "/" in its name, so sign,
  // fraction and unescaped slash are tested inside an array of objects.
  CompanionDisplayCatalog catalog;
  catalog.requestID = id;
  catalog.displays = {{69733378, "Built-in Retina Display", 1512, 982, true, 0, 0},
                      {4, "DELL U2720Q / left", 2560, 1440, false, -2560.5, 0.25}};
  catalog.selectedDisplayID = 69733378;
  catalog.focusedWindow = CompanionFocusedWindow{0.125, 0.25, 0.5, 0.5};

  // This one record serves both richClipboardSet and richClipboardUpdate, which carry the same
  // payload type and differ only in kind.
  CompanionRichClipboardCommand richSet;
  richSet.requestID = id;
  richSet.content = CompanionClipboardContent{uuid("A1A2A3A4-B1B2-C1C2-D1D2-E1E2E3E4E5E6"), machine,
                                              CompanionClipboardContentKind::url, "public.url",
                                              base::toBytes("https://example.org/a?b=c")};

  CompanionRemoteFileEntry entry;
  entry.id = machine;
  entry.relativePath = "Documents/Report ü.txt";
  entry.name = "Report ü.txt";
  // Above 2^32, so a 32-bit count would lose the upper part.
  entry.byteCount = 5'000'000'000;
  // The half second is exact in binary and shows whether the date keeps its fraction.
  entry.modifiedAt = base::dateFromSecondsSince2001(750'000'000.5);
  CompanionFileListing listing{id, std::string("Documents"), {entry}, std::nullopt};

  CompanionRemoteManifestItem item{machine, "Documents/a.bin", CompanionRemoteFileKind::file, 0,
                                   "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  CompanionFileManifestResponse manifest{id, machine, {item}, 65536, std::nullopt};

  // There are 39 samples for 34 kinds: sessionReady appears four times and sessionAccepted three
  // times, once for each form their payload can take, including empty lists. Unknown messages stay
  // out because they have no kind, which EveryCaseRoundTrips requires of each sample.
  return {
      {"sessionReady", Message::sessionReady()},
      {"sessionReadyWithCapabilityExtensions", Message::sessionReadyWithCapabilityExtensions()},
      {"sessionReadyWithClientCapabilities", Message::sessionReadyWithClientCapabilities({"sessionLockState", "x/y"})},
      {"sessionReadyWithClientCapabilities empty", Message::sessionReadyWithClientCapabilities({})},
      {"sessionAccepted", Message::sessionAccepted({CompanionCapability::h264, CompanionCapability::clipboard})},
      {"sessionAccepted empty", Message::sessionAccepted({})},
      {"sessionAcceptedWithCapabilityExtensions",
       Message::sessionAcceptedWithCapabilityExtensions({{CompanionCapability::h264}, {"wakeRelay", "future/one"}})},
      {"startStream", Message::make<Kind::startStream>(stream)},
      {"stopStream", Message::make<Kind::stopStream>(id)},
      {"sessionLockState", Message::make<Kind::sessionLockState>({true})},
      {"requestKeyFrame", Message::make<Kind::requestKeyFrame>(id)},
      {"setVideoTierCap", Message::make<Kind::setVideoTierCap>(tierCap)},
      {"videoFrameReceipt", Message::make<Kind::videoFrameReceipt>({-42})},
      {"configureWakeRelayAllowlist", Message::make<Kind::configureWakeRelayAllowlist>(allowlist)},
      {"wakeRelay", Message::make<Kind::wakeRelay>(wake)},
      {"wakeRelayResponse", Message::make<Kind::wakeRelayResponse>(wakeResponse)},
      {"videoFormat", Message::make<Kind::videoFormat>(format)},
      {"videoFrame", Message::videoFrame(frame)},
      {"input", Message::make<Kind::input>(input)},
      {"acknowledgement", Message::make<Kind::acknowledgement>({id, "Display 7 is not available."})},
      {"clipboardSet", Message::make<Kind::clipboardSet>({id, "a/b\t\u0007 – ✓ \"quoted\" \\"})},
      {"clipboardGet", Message::make<Kind::clipboardGet>({id, std::nullopt})},
      {"clipboardUpdate", Message::make<Kind::clipboardUpdate>({id, "é"})},
      {"fileCommand",
       Message::make<Kind::fileCommand>({id, CompanionFileOperation::sendChunk, base::toBytes(R"({"offset":0})")})},
      {"fileResponse", Message::make<Kind::fileResponse>({id, std::nullopt, "No such file."})},
      {"displayCatalogRequest", Message::make<Kind::displayCatalogRequest>({id, true})},
      {"displayCatalog", Message::make<Kind::displayCatalog>(catalog)},
      {"selectDisplay", Message::make<Kind::selectDisplay>({id, 4})},
      {"richClipboardSet", Message::make<Kind::richClipboardSet>(richSet)},
      {"richClipboardGet", Message::make<Kind::richClipboardGet>({id, std::nullopt})},
      {"richClipboardUpdate", Message::make<Kind::richClipboardUpdate>(richSet)},
      {"fileBrowse", Message::make<Kind::fileBrowse>({id, std::string("Documents/Sub")})},
      {"fileListing", Message::make<Kind::fileListing>(listing)},
      {"fileManifestRequest", Message::make<Kind::fileManifestRequest>({id, {"Documents", "b/c.txt"}, 65536})},
      {"fileManifest", Message::make<Kind::fileManifest>(manifest)},
      {"systemCommand", Message::make<Kind::systemCommand>({id, CompanionSystemAction::sleep})},
      {"curtain", Message::make<Kind::curtain>({id, false})},
      {"ping", Message::ping(18446744073709551615ULL)},
      {"pong", Message::pong(0)},
  };
}

// The numeric value of a kind must equal its row in the name table, and the lookup must work in
// both directions. A kind inserted in the enumeration but not at the same place in the table
// shifts the rows after it and fails here.
TEST(CompanionSecureMessage, TypeTableHasThirtyFourKindsInOrder) {
  ASSERT_EQ(kCompanionSecureMessageKindNames.size(), 34U);
  for (std::size_t i = 0; i < kCompanionSecureMessageKindNames.size(); ++i) {
    const auto& row = kCompanionSecureMessageKindNames[i];
    SCOPED_TRACE(std::string(row.name));
    EXPECT_EQ(static_cast<std::size_t>(row.value), i);
    EXPECT_EQ(Message::typeName(row.value), row.name);
    EXPECT_EQ(Message::kindFromType(row.name), row.value);
  }
  EXPECT_EQ(Message::typeName(Kind::sessionReady), "sessionReady");
  EXPECT_EQ(Message::typeName(Kind::curtain), "curtain");
  EXPECT_EQ(Message::typeName(Kind::pong), "pong");
  // Names match by exact letter case, and neither a near miss nor an empty name maps to a kind.
  EXPECT_EQ(Message::kindFromType("Ping"), std::nullopt);
  EXPECT_EQ(Message::kindFromType(""), std::nullopt);
}

// Each kind has one permitted sender: twelve come from the Mac, ping and pong from both sides, and
// the other twenty from the device.
TEST(CompanionSecureMessage, SendersFollowTheTable) {
  // A new kind that the Mac sends has to be listed here too, since a kind that is absent and is
  // not ping or pong is expected to come from the device.
  const std::set<std::string_view> macOnly{"sessionAccepted", "sessionLockState", "wakeRelayResponse", "videoFormat",
                                           "videoFrame",      "acknowledgement",  "clipboardUpdate",   "fileResponse",
                                           "displayCatalog",  "richClipboardUpdate", "fileListing",     "fileManifest"};
  for (const auto& row : kCompanionSecureMessageKindNames) {
    SCOPED_TRACE(std::string(row.name));
    const bool both = row.value == Kind::ping || row.value == Kind::pong;
    const auto expected = macOnly.contains(row.name) ? Message::Sender::mac
                          : both                     ? Message::Sender::both
                                                     : Message::Sender::device;
    EXPECT_EQ(Message::sender(row.value), expected);
    // Ping and pong must give false here, although the Mac may send them as well.
    EXPECT_EQ(Message::isSentOnlyByMac(row.value), expected == Message::Sender::mac);
  }
}

TEST(CompanionSecureMessage, EveryCaseRoundTrips) {
  // Collects distinct kinds, so the several samples of sessionReady count once. Comparing its size
  // with the kind count at the end makes a kind without a sample fail the test.
  std::set<Kind> covered;
  for (const auto& sample : everyCase()) {
    SCOPED_TRACE(sample.name);
    ASSERT_TRUE(sample.message.kind().has_value());
    covered.insert(*sample.message.kind());
    auto encoded = sample.message.encode();
    ASSERT_TRUE(encoded.hasValue()) << encoded.error().message;
    auto decoded = Message::decode(*encoded);
    ASSERT_TRUE(decoded.hasValue()) << decoded.error().message << "\n" << *encoded;
    EXPECT_TRUE(*decoded == sample.message) << *encoded;
    // Comparing messages would not notice a text that changes from one encoding to the next, so
    // the second text has to match the first exactly.
    auto again = decoded->encode();
    ASSERT_TRUE(again.hasValue());
    EXPECT_EQ(*again, *encoded);
  }
  EXPECT_EQ(covered.size(), kCompanionSecureMessageKindCount);
}

// Our writer agrees byte for byte with Python's canonical writer: keys
// sorted at every depth, no spaces, "/" as is, non-ASCII raw, the same
// escapes and number forms.
TEST(CompanionSecureMessage, EncodingMatchesPythonCanonicalJson) {
  TANDREL_REQUIRE_TOOL(tandrel::testing::kSystemPython);
  auto samples = everyCase();
  // Added here because everyCase holds known kinds only; the space, slash and non-ASCII letter
  // test the escaping of a type name.
  samples.push_back({"unknown", Message::unknown("futureType/v2 ü")});
  std::vector<std::string> ours;
  for (const auto& sample : samples) {
    auto encoded = sample.message.encode();
    ASSERT_TRUE(encoded.hasValue()) << sample.name;
    ours.push_back(*encoded);
  }
  // All texts go to Python in one batch. The results are matched by index below, so they must come
  // back in the same order.
  auto python = tandrel::testing::pythonCanonicalJson(ours);
  // Keeps a peer that did not run apart from a peer that disagrees.
  ASSERT_TRUE(python.has_value()) << "the Python JSON peer did not run";
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].name);
    EXPECT_EQ(ours[i], (*python)[i]);
  }
}

// Pairs a message with the literal text it must produce, independent of any decoder.
struct ExactText {
  const char* name;
  Message message;
  std::string text;
};

// Pins the texts that peers see. Object keys are sorted, which puts "payload" before "type". The
// forms of sessionReady stay distinct: no payload at all, the flag alone, or the flag with a list.
// A plain capability list is a bare array, while an advertisement is an object with two arrays
// even when both are empty.
TEST(CompanionSecureMessage, WritesExactTexts) {
  const std::vector<ExactText> cases{
      {"sessionReady has no payload", Message::sessionReady(), R"({"type":"sessionReady"})"},
      {"extensions without a list", Message::sessionReadyWithCapabilityExtensions(),
       R"({"payload":{"supportsCapabilityExtensions":true},"type":"sessionReady"})"},
      {"client list", Message::sessionReadyWithClientCapabilities({"sessionLockState"}),
       R"({"payload":{"capabilityExtensions":["sessionLockState"],"supportsCapabilityExtensions":true},"type":"sessionReady"})"},
      {"bare capability array", Message::sessionAccepted({CompanionCapability::h264, CompanionCapability::clipboard}),
       R"({"payload":["h264","clipboard"],"type":"sessionAccepted"})"},
      {"advertisement", Message::sessionAcceptedWithCapabilityExtensions({{}, {}}),
       R"({"payload":{"capabilities":[],"capabilityExtensions":[]},"type":"sessionAccepted"})"},
      {"pong", Message::pong(42), R"({"payload":42,"type":"pong"})"},
      {"unknown keeps only its type", Message::unknown("fancyNewThing"), R"({"type":"fancyNewThing"})"},
      {"slash not escaped", Message::make<Kind::clipboardSet>({testRequestID(), "a/b"}),
       payload_checks::payload(R"({"payload":{"requestID":$ID,"text":"a/b"},"type":"clipboardSet"})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = c.message.encode();
    ASSERT_TRUE(encoded.hasValue());
    EXPECT_EQ(*encoded, c.text);
  }
}

// Walks through the inputs a peer may send. For sessionReady a null payload equals a missing one,
// a false flag discards the list, and a missing list differs from an empty one; for ping and
// sessionAccepted a missing or null payload is an error. Integers are checked against the exact
// range: 18446744073709551615 is accepted, and one more, a negative or a fraction is refused.
TEST(CompanionSecureMessage, DecodingTable) {
  // The same ID that payload_checks::payload puts in place of $ID, so the expected messages
  // compare equal.
  const auto id = testRequestID();
  // std::nullopt in the last column means that decoding must fail. A name unknown to this side is
  // treated by position: in a capability array it fails the whole message, in the extension
  // strings it is kept, and as a message type it yields an unknown message whose payload is
  // ignored. "SessionReady" and the empty string are such unknown types, whereas a type that is
  // missing, null or a number is an error.
  const std::vector<message_checks::DecodeCase<Message>> cases{
      {"sessionReady without payload", R"({"type":"sessionReady"})", Message::sessionReady()},
      {"sessionReady with null payload", R"({"type":"sessionReady","payload":null})", Message::sessionReady()},
      {"extensions off drops the list",
       R"({"type":"sessionReady","payload":{"supportsCapabilityExtensions":false,"capabilityExtensions":["sessionLockState"]}})",
       Message::sessionReady()},
      {"extensions on, no list", R"({"type":"sessionReady","payload":{"supportsCapabilityExtensions":true}})",
       Message::sessionReadyWithCapabilityExtensions()},
      {"extensions on, null list",
       R"({"type":"sessionReady","payload":{"supportsCapabilityExtensions":true,"capabilityExtensions":null}})",
       Message::sessionReadyWithCapabilityExtensions()},
      {"extensions on, empty list",
       R"({"type":"sessionReady","payload":{"supportsCapabilityExtensions":true,"capabilityExtensions":[]}})",
       Message::sessionReadyWithClientCapabilities({})},
      {"options without the flag", R"({"type":"sessionReady","payload":{"capabilityExtensions":[]}})", std::nullopt},
      {"options flag as a string", R"({"type":"sessionReady","payload":{"supportsCapabilityExtensions":"true"}})",
       std::nullopt},
      {"options that are not an object", R"({"type":"sessionReady","payload":[]})", std::nullopt},
      {"options with a number in the list",
       R"({"type":"sessionReady","payload":{"supportsCapabilityExtensions":true,"capabilityExtensions":[1]}})",
       std::nullopt},
      {"sessionAccepted as array", R"({"type":"sessionAccepted","payload":["h264","clipboard"]})",
       Message::sessionAccepted({CompanionCapability::h264, CompanionCapability::clipboard})},
      {"sessionAccepted as advertisement",
       R"({"type":"sessionAccepted","payload":{"capabilities":["h264"],"capabilityExtensions":["wakeRelay"]}})",
       Message::sessionAcceptedWithCapabilityExtensions({{CompanionCapability::h264}, {"wakeRelay"}})},
      {"advertisement keeps unknown extension strings",
       R"({"type":"sessionAccepted","payload":{"capabilities":[],"capabilityExtensions":["teleport"]}})",
       Message::sessionAcceptedWithCapabilityExtensions({{}, {"teleport"}})},
      {"array with an unknown capability", R"({"type":"sessionAccepted","payload":["h264","teleport"]})",
       std::nullopt},
      {"advertisement missing its extensions", R"({"type":"sessionAccepted","payload":{"capabilities":["h264"]}})",
       std::nullopt},
      {"sessionAccepted without payload", R"({"type":"sessionAccepted"})", std::nullopt},
      {"sessionAccepted with null payload", R"({"type":"sessionAccepted","payload":null})", std::nullopt},
      {"capability in other letter case", R"({"type":"sessionAccepted","payload":["H264"]})", std::nullopt},
      {"ping", R"({"type":"ping","payload":42})", Message::ping(42)},
      {"ping at u64 max", R"({"type":"ping","payload":18446744073709551615})", Message::ping(18446744073709551615ULL)},
      {"ping without payload", R"({"type":"ping"})", std::nullopt},
      {"ping with null payload", R"({"type":"ping","payload":null})", std::nullopt},
      {"ping negative", R"({"type":"ping","payload":-1})", std::nullopt},
      {"ping with a fraction", R"({"type":"ping","payload":1.5})", std::nullopt},
      {"ping above u64", R"({"type":"ping","payload":18446744073709551616})", std::nullopt},
      {"ping as a string", R"({"type":"ping","payload":"42"})", std::nullopt},
      {"pong as an object", R"({"type":"pong","payload":{"value":1}})", std::nullopt},
      {"startStream without payload", R"({"type":"startStream"})", std::nullopt},
      {"stopStream with null payload", R"({"type":"stopStream","payload":null})", std::nullopt},
      {"stopStream", payload_checks::payload(R"({"type":"stopStream","payload":$ID})"), Message::make<Kind::stopStream>(id)},
      {"requestKeyFrame shares the payload type",
       payload_checks::payload(R"({"type":"requestKeyFrame","payload":$ID})"), Message::make<Kind::requestKeyFrame>(id)},
      {"stopStream with a bad UUID", R"({"type":"stopStream","payload":{"rawValue":"nope"}})", std::nullopt},
      {"curtain without enabled", payload_checks::payload(R"({"type":"curtain","payload":{"requestID":$ID}})"),
       std::nullopt},
      {"unknown keys are ignored",
       payload_checks::payload(R"({"type":"curtain","extra":1,"payload":{"requestID":$ID,"enabled":true,"more":[]}})"),
       Message::make<Kind::curtain>({id, true})},
      {"unknown type without payload", R"({"type":"fancyNewThing"})", Message::unknown("fancyNewThing")},
      {"unknown type with any payload", R"({"type":"fancyNewThing","payload":[1,{"a":null},"x"]})",
       Message::unknown("fancyNewThing")},
      {"unknown type with null payload", R"({"type":"fancyNewThing","payload":null})", Message::unknown("fancyNewThing")},
      {"type differing in letter case", R"({"type":"SessionReady"})", Message::unknown("SessionReady")},
      {"empty type", R"({"type":"","payload":7})", Message::unknown("")},
      {"missing type", R"({"payload":42})", std::nullopt},
      {"null type", R"({"type":null})", std::nullopt},
      {"type as a number", R"({"type":3})", std::nullopt},
      {"top level array", R"([{"type":"ping","payload":1}])", std::nullopt},
      {"not JSON", R"({"type":"ping","payload":)", std::nullopt},
      {"trailing bytes", R"({"type":"sessionReady"} x)", std::nullopt},
      {"empty input", "", std::nullopt},
  };
  message_checks::expectDecodingTable<Message>(cases);
}

// The payload of an unknown type is dropped on decoding, so encoding the message again does not
// reproduce what was received. Code that must forward such messages has to keep the original text.
TEST(CompanionSecureMessage, UnknownKeepsItsTypeAndEncodesOnlyIt) {
  auto decoded = Message::decode(R"({"type":"fancyNewThing","payload":{"deep":[1,2,3]}})");
  ASSERT_TRUE(decoded.hasValue());
  EXPECT_TRUE(decoded->isUnknown());
  EXPECT_EQ(decoded->kind(), std::nullopt);
  EXPECT_EQ(decoded->type(), "fancyNewThing");
  EXPECT_EQ(*decoded->encode(), R"({"type":"fancyNewThing"})");
  EXPECT_FALSE(Message::unknown("a") == Message::unknown("b"));
  // Both sides encode to {"type":"sessionReady"}, yet they differ: equality looks at whether a
  // message is unknown, not just at its type text.
  EXPECT_FALSE(Message::unknown("sessionReady") == Message::sessionReady());
}

// stopStream and requestKeyFrame both carry a request ID, and ping and pong both carry an integer.
// Comparing payloads alone would make these pairs equal, so the kind has to take part.
TEST(CompanionSecureMessage, KindsSharingAPayloadTypeStayDistinct) {
  const auto id = testRequestID();
  EXPECT_FALSE(Message::make<Kind::stopStream>(id) == Message::make<Kind::requestKeyFrame>(id));
  EXPECT_FALSE(Message::ping(1) == Message::pong(1));
  // payloadOf asks for the kind and gives null on a mismatch, even though the payload type would
  // fit.
  EXPECT_EQ(Message::make<Kind::stopStream>(id).payloadOf<Kind::requestKeyFrame>(), nullptr);
  // A named message is needed here because the pointers compared below point into it. payloadIf
  // selects by type and payloadOf by kind, and both lead to the same stored record.
  const auto stop = Message::make<Kind::stopStream>(id);
  EXPECT_EQ(stop.payloadOf<Kind::stopStream>(), stop.payloadIf<CompanionRequestID>());
  EXPECT_NE(stop.payloadOf<Kind::stopStream>(), nullptr);
}

// takePayloadOf works on an expiring message and hands over its record only when the kind matches;
// otherwise it returns std::nullopt.
TEST(CompanionSecureMessage, TakingAPayloadMovesItsBufferOutOnlyForItsKind) {
  CompanionFileCommand command{testRequestID(), CompanionFileOperation::sendChunk, base::Bytes(1 << 20, 'x')};
  // The address is noted before the record moves. Moving a vector passes its buffer on, so the
  // address still identifies the same storage afterwards, while a copy would have a new one.
  const auto* buffer = command.payload.data();
  auto message = Message::make<Kind::fileCommand>(std::move(command));
  // Works on a copy, so the original message still holds its payload for the matching call below.
  EXPECT_EQ(Message(message).takePayloadOf<Kind::fileResponse>(), std::nullopt);
  EXPECT_EQ(Message::ping(1).takePayloadOf<Kind::pong>(), std::nullopt);
  // The message gives up its record here and should not be read afterwards.
  auto taken = std::move(message).takePayloadOf<Kind::fileCommand>();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->payload.data(), buffer) << "the record changed hands without a copy";
  EXPECT_EQ(taken->payload.size(), 1u << 20);
}

TEST(CompanionSecureMessage, VideoFrameAccessors) {
  CompanionH264Frame frame;
  frame.avccPayload = {1, 2, 3};
  frame.isKeyFrame = true;
  // The message gets its own copy of the frame, so frame can be used again for the equality check
  // below.
  auto message = Message::videoFrame(frame);
  EXPECT_TRUE(message.isVideoFrame());
  // The shortcut for video frames must return the stored record itself, not a copy, so the
  // addresses are compared.
  EXPECT_EQ(message.videoFramePayload(), message.payloadIf<CompanionH264Frame>());
  EXPECT_NE(message.videoFramePayload(), nullptr);
  EXPECT_TRUE(message == Message::videoFrame(frame));
  EXPECT_EQ(message.type(), "videoFrame");

  auto other = Message::make<Kind::videoFormat>({});
  EXPECT_FALSE(other.isVideoFrame());
  EXPECT_EQ(other.videoFramePayload(), nullptr);
  // A type that merely begins with "videoFrame" is not a video frame.
  EXPECT_EQ(Message::unknown("videoFrame2").videoFramePayload(), nullptr);
}

// The byte 0xff cannot occur in UTF-8, and 0xc3 opens a two-byte character whose second byte is
// missing. Encoding reports an error in both cases, whether the text is a type name or lies inside
// a payload, so callers have to check the result before using it.
TEST(CompanionSecureMessage, EncodingRefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(Message::unknown("bad\xff").encode().hasValue());
  EXPECT_FALSE(Message::make<Kind::clipboardSet>({testRequestID(), std::string("\xc3")}).encode().hasValue());
}

TEST(CompanionSecureMessage, DeepNestingIsRefusedWithoutCrashing) {
  // The brackets balance, so this is well-formed JSON and only its depth of 100,000 arrays can be
  // the reason for refusing it. A parser that recursed without a limit could exhaust the stack,
  // even though the payload of an unknown type is thrown away.
  std::string deep = R"({"type":"fancyNewThing","payload":)" + std::string(100'000, '[') +
                     std::string(100'000, ']') + "}";
  EXPECT_FALSE(Message::decode(deep).hasValue());
}

// The two flags and the list are what the reply depends on; expected is the complete encoded text,
// so the order of names counts.
struct ReplyCase {
  const char* name;
  bool accessibilityTrusted;
  bool isExtensionClient;
  std::vector<std::string> clientExtensions;
  std::string expected;
};

// Covers both reply forms. A client without extension support gets a bare array of the base
// capabilities, whatever it names in its list. An extension client gets the object form, where
// sessionLockState appears only if the client asked for it by its exact name; the other extensions
// are sent even when the client names none or just one of them.
TEST(CompanionSecureMessage, SessionAcceptedReplyTable) {
  const std::string base =
      R"("screenCaptureKit","h264","securePairing","accessibilityInput","clipboard","fileTransfer",)"
      R"("displayCatalog","richClipboard","remoteFileBrowser","systemCommands","curtainMode","vncFallback")";
  // The same list without "accessibilityInput", the one name that depends on accessibility trust:
  // eleven names instead of twelve.
  const std::string untrustedBase =
      R"("screenCaptureKit","h264","securePairing","clipboard","fileTransfer",)"
      R"("displayCatalog","richClipboard","remoteFileBrowser","systemCommands","curtainMode","vncFallback")";
  const std::string six =
      R"("adaptiveVideoControl","wakeRelay","wakeRelayAllowlist","keyFrameRequest","videoFrameReceipts","keyCharacterLayout")";
  // sessionLockState stands before keyCharacterLayout, not at the end. The reply therefore keeps a
  // fixed order and leaves the name out where needed; appending it on request would fail this
  // comparison.
  const std::string seven =
      R"("adaptiveVideoControl","wakeRelay","wakeRelayAllowlist","keyFrameRequest","videoFrameReceipts","sessionLockState","keyCharacterLayout")";
  const auto accepted = [](const std::string& payload) {
    return R"({"payload":)" + payload + R"(,"type":"sessionAccepted"})";
  };
  // Both helpers only join text, so the expected strings do not pass through the encoder under
  // test.
  const auto advertisement = [&](const std::string& capabilities, const std::string& extensions) {
    return accepted(R"({"capabilities":[)" + capabilities + R"(],"capabilityExtensions":[)" + extensions + "]}");
  };
  const std::vector<ReplyCase> cases{
      {"legacy client", true, false, {}, accepted("[" + base + "]")},
      {"legacy client, untrusted", false, false, {}, accepted("[" + untrustedBase + "]")},
      {"legacy client naming sessionLockState", true, false, {"sessionLockState"}, accepted("[" + base + "]")},
      {"extension client, no list", true, true, {}, advertisement(base, six)},
      {"extension client asking for the lock state", true, true, {"sessionLockState"}, advertisement(base, seven)},
      {"extension client naming only wakeRelay", true, true, {"wakeRelay"}, advertisement(base, six)},
      {"letter case counts", true, true, {"SessionLockState", "sessionlockstate"}, advertisement(base, six)},
      {"unknown strings ignored", false, true, {"teleport", "sessionLockState"}, advertisement(untrustedBase, seven)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same advertised capabilities go in for both kinds of client, and the reply sorts out
    // what each may see. The bare array must leave extension names out, because a decoder refuses
    // the whole array over one capability it does not know.
    auto reply = Message::sessionAcceptedReply(advertisedCapabilities(c.accessibilityTrusted), c.isExtensionClient,
                                               c.clientExtensions);
    EXPECT_EQ(*reply.encode(), c.expected);
  }
}

// The form of the reply follows the client's support for extensions, not the number of extensions
// to report. An empty list is still written as an object with an empty array.
TEST(CompanionSecureMessage, ExtensionClientGetsAdvertisementEvenWithoutExtensionsAdvertised) {
  // The list offered here holds no extension, so asking for sessionLockState adds nothing: a
  // client's request can only select from what is advertised.
  auto reply = Message::sessionAcceptedReply({CompanionCapability::h264, CompanionCapability::vncFallback}, true,
                                             {"sessionLockState"});
  EXPECT_EQ(*reply.encode(),
            R"({"payload":{"capabilities":["h264","vncFallback"],"capabilityExtensions":[]},"type":"sessionAccepted"})");
}

}  // namespace
}  // namespace tandrel::protocol
