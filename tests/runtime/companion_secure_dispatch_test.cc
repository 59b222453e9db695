// The dispatch of authenticated sessions over every kind, and the clipboard
// handlers on a fake clipboard.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/base/captured_log.h"
#include "runtime_harness.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionClipboardContent;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using ContentKind = protocol::CompanionClipboardContentKind;
using Kind = protocol::CompanionSecureMessageKind;
using testing::RuntimeHarness;

// Accepted as PNG content by the clipboard service, unlike the empty value that a later test
// stores under the same type.
const base::Bytes kPng = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D};

// sessionReady and sessionAccepted are built by their own factory functions; the remaining kinds
// take an empty initialiser for their payload.
template <Kind K>
CompanionSecureMessage messageWithDefaultPayload() {
  if constexpr (K == Kind::sessionReady) {
    return CompanionSecureMessage::sessionReady();
  } else if constexpr (K == Kind::sessionAccepted) {
    return CompanionSecureMessage::sessionAccepted({});
  } else {
    return CompanionSecureMessage::make<K>({});
  }
}

// Turns a kind known only at run time into a template argument by comparing it with each index and
// building the message for the one that matches. The kinds must be numbered from 0 without gaps: a
// kind outside the range would leave message empty, and reading it would be undefined behaviour.
template <std::size_t... I>
CompanionSecureMessage messageWithDefaultPayload(Kind kind, std::index_sequence<I...>) {
  std::optional<CompanionSecureMessage> message;
  ((kind == static_cast<Kind>(I) ? void(message = messageWithDefaultPayload<static_cast<Kind>(I)>()) : void()), ...);
  return *message;
}

// One message of `kind`, every payload field at its default.
CompanionSecureMessage messageWithDefaultPayload(Kind kind) {
  return messageWithDefaultPayload(kind, std::make_index_sequence<protocol::kCompanionSecureMessageKindCount>());
}

// Every call draws new ids, so two contents with the same text still count as two different
// clipboard changes. Tests that need a repeat must reuse the same object.
CompanionClipboardContent content(ContentKind kind, std::string uniformTypeIdentifier, base::Bytes payload) {
  return {base::Uuid::random(), base::Uuid::random(), kind, std::move(uniformTypeIdentifier), std::move(payload)};
}
CompanionClipboardContent textContent(std::string_view text) {
  return content(ContentKind::plainText, "public.utf8-plain-text", base::toBytes(text));
}

// An empty value sends a set request with no content, which the service refuses.
CompanionSecureMessage richSet(CompanionRequestID id, std::optional<CompanionClipboardContent> value) {
  return CompanionSecureMessage::make<Kind::richClipboardSet>({id, std::move(value)});
}
CompanionSecureMessage richGet(CompanionRequestID id) {
  return CompanionSecureMessage::make<Kind::richClipboardGet>({id, std::nullopt});
}
CompanionSecureMessage acknowledgement(CompanionRequestID id, std::optional<std::string> error = std::nullopt) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({id, std::move(error)});
}

// Runs the runtime with a fake clipboard that tests fill through copyFromElsewhere, as if another
// program had copied something. Several devices may connect with the same keys, each getting a
// session of its own, which the forwarding and overflow tests depend on.
class CompanionSecureDispatchTest : public ::testing::Test {
 protected:
  // An authenticated session that negotiated every capability.
  RuntimeHarness::Device startSession() {
    auto device = harness_.connect();
    harness_.startSession(device, keys_, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
    return device;
  }
  // Returns everything new for the device and not just the direct answer. Comparing the result
  // with a one-element list therefore also proves that nothing else was sent.
  std::vector<CompanionSecureMessage> exchange(RuntimeHarness::Device& device, const CompanionSecureMessage& message) {
    harness_.sendSecure(device, message);
    return harness_.newSecure(device);
  }
  // The one reply to a rich get.
  CompanionSecureMessage richGetReply(RuntimeHarness::Device& device) {
    auto replies = exchange(device, richGet(CompanionRequestID::random()));
    EXPECT_EQ(replies.size(), 1u);
    return replies.empty() ? acknowledgement({}) : replies[0];
  }
  std::optional<CompanionClipboardContent> richGetContent(RuntimeHarness::Device& device) {
    auto reply = richGetReply(device);
    const auto* update = reply.payloadOf<Kind::richClipboardUpdate>();
    EXPECT_NE(update, nullptr) << reply.type();
    // No content is a valid answer here and looks the same as a wrong reply in the return value;
    // the check above is what tells them apart.
    return update ? update->content : std::nullopt;
  }

  // Comes first because keys_ and pasteboard_ are both initialised from it.
  RuntimeHarness harness_;
  testing::PairedDeviceKeys keys_ = harness_.addPairedDevice();
  testing::FakePasteboard& pasteboard_ = *harness_.pasteboard;
};

TEST_F(CompanionSecureDispatchTest, EveryKindTheMacSendsClosesAndEveryOtherKeepsTheSession) {
  for (const auto& [kind, name] : protocol::kCompanionSecureMessageKindNames) {
    SCOPED_TRACE(std::string(name));
    // A new session for each kind, since many of them end the one they are sent on.
    auto device = startSession();
    harness_.sendSecure(device, messageWithDefaultPayload(kind));
    // sessionReady comes from the device, but startSession has already sent it once, and a second
    // one ends the session too.
    const bool closes = CompanionSecureMessage::isSentOnlyByMac(kind) || kind == Kind::sessionReady;
    EXPECT_EQ(device.connection->isCancelled(), closes);
    if (closes) {
      // The session closes without any explanation to the device: no reply goes out first.
      EXPECT_TRUE(harness_.newBodies(device).empty());
    }
  }
}

// What each request of the clipboard and liveness services answers, and
// that the answer names the request.
TEST_F(CompanionSecureDispatchTest, ServiceKindsReachTheirHandlersAndRepliesCarryTheRequestID) {
  // Request and reply are functions of the id, so both sides of a row can be built from the one
  // random id drawn in the loop.
  struct Case {
    const char* name;
    std::function<CompanionSecureMessage(CompanionRequestID)> request;
    std::function<CompanionSecureMessage(CompanionRequestID)> reply;
  };
  pasteboard_.copyFromElsewhere({{PasteboardType::string, base::toBytes("copied")}});
  const auto stored = textContent("stored");
  // The order of the rows matters. The plain get needs the text copied above, and the rich get
  // expects what the rich set just before it stored.
  const Case cases[] = {
      {"clipboardGet",
       [](CompanionRequestID id) { return CompanionSecureMessage::make<Kind::clipboardGet>({id, std::nullopt}); },
       [](CompanionRequestID id) { return CompanionSecureMessage::make<Kind::clipboardUpdate>({id, "copied"}); }},
      {"clipboardSet",
       [](CompanionRequestID id) { return CompanionSecureMessage::make<Kind::clipboardSet>({id, "copied"}); },
       [](CompanionRequestID id) { return acknowledgement(id); }},
      {"richClipboardSet", [&](CompanionRequestID id) { return richSet(id, stored); },
       [](CompanionRequestID id) { return acknowledgement(id); }},
      {"richClipboardGet", [](CompanionRequestID id) { return richGet(id); },
       [&](CompanionRequestID id) { return CompanionSecureMessage::make<Kind::richClipboardUpdate>({id, stored}); }},
      {"ping", [](CompanionRequestID) { return CompanionSecureMessage::ping(77); },
       [](CompanionRequestID) { return CompanionSecureMessage::pong(77); }},
  };
  auto device = startSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = CompanionRequestID::random();
    // A ping has no request id, so its row ignores the argument and is matched by the value 77.
    EXPECT_EQ(exchange(device, c.request(id)), std::vector<CompanionSecureMessage>{c.reply(id)});
  }
  EXPECT_FALSE(device.connection->isCancelled());
  EXPECT_EQ(pasteboard_.unbracketedAccessCount(), 0);
}

TEST_F(CompanionSecureDispatchTest, PlainTextSetAndGet) {
  auto device = startSession();
  const auto id = CompanionRequestID::random();
  // A set without text is accepted and stores an empty string; it neither fails nor leaves the
  // clipboard without a string entry.
  EXPECT_EQ(exchange(device, CompanionSecureMessage::make<Kind::clipboardSet>({id, std::nullopt})),
            std::vector<CompanionSecureMessage>{acknowledgement(id)});
  EXPECT_EQ(pasteboard_.values(), (std::map<PasteboardType, base::Bytes>{{PasteboardType::string, {}}}));

  // An image alone holds no string.
  pasteboard_.copyFromElsewhere({{PasteboardType::png, kPng}});
  auto replies = exchange(device, CompanionSecureMessage::make<Kind::clipboardGet>({id, "ignored"}));
  // The text sent along with a get has no effect. A clipboard without a string is answered with
  // empty text and not with an error.
  EXPECT_EQ(replies,
            std::vector<CompanionSecureMessage>{CompanionSecureMessage::make<Kind::clipboardUpdate>({id, ""})});
  EXPECT_EQ(pasteboard_.unbracketedAccessCount(), 0);
}

TEST_F(CompanionSecureDispatchTest, APlainTextTooLargeForOneFrameIsSentAsEmptyAndKeepsTheSession) {
  testing::CapturedCategoryLog log("clipboard");
  auto first = startSession();
  auto second = startSession();
  struct Case {
    const char* name;
    std::string text;
    bool fits;
  };
  const std::size_t limit = protocol::CompanionSecureFrameCodec::kMaximumPlaintextSize;
  // In the first row each character takes six once escaped, so limit / 5 of them need 6/5 of the
  // limit although the raw text would fit. In the second the text alone fills the limit and leaves
  // no room for the rest of the message. The third leaves 200 bytes for that, and its letters need
  // no escaping.
  const Case cases[] = {
      {"escaping makes it six times larger", std::string(limit / 5, '\x01'), false},
      {"over the limit as it is", std::string(limit, 'a'), false},
      {"just under the limit once encoded", std::string(limit - 200, 'a'), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    pasteboard_.copyFromElsewhere({{PasteboardType::string, base::toBytes(c.text)}});
    // Two sessions ask for the same clipboard change, so a log line per request would give two
    // lines where one is expected.
    for (auto* device : {&first, &second}) {
      const auto id = CompanionRequestID::random();
      auto replies = exchange(*device, CompanionSecureMessage::make<Kind::clipboardGet>({id, std::nullopt}));
      ASSERT_EQ(replies.size(), 1u);
      const auto* update = replies[0].payloadOf<Kind::clipboardUpdate>();
      ASSERT_NE(update, nullptr);
      EXPECT_EQ(update->requestID, id);
      // Missing text becomes "?", which has size 1, so it cannot pass for the empty text that a
      // row too large expects.
      EXPECT_EQ(update->text.value_or("?").size(), c.fits ? c.text.size() : 0u);
      EXPECT_FALSE(device->connection->isCancelled());
    }
    EXPECT_EQ(log.lines().size(), c.fits ? 0u : 1u) << "logged once per clipboard change";
  }
  EXPECT_EQ(exchange(first, CompanionSecureMessage::ping(5)), std::vector{CompanionSecureMessage::pong(5)});
}

TEST_F(CompanionSecureDispatchTest, ASessionThatStopsReadingEndsAtTheQueuedByteBoundAndOthersGoOn) {
  testing::CapturedCategoryLog log("secure-runtime");
  auto stalled = startSession();
  auto other = startSession();
  pasteboard_.copyFromElsewhere({{PasteboardType::string, base::toBytes(std::string(std::size_t{4} << 20, 'x'))}});
  // The device sends but no longer reads: nothing it is sent leaves.
  stalled.connection->holdSendCompletions(true);
  int asked = 0;
  // The cap of 250 ends the loop if the bound is never enforced, so the test fails instead of
  // running on.
  while (!stalled.connection->isCancelled() && asked < 250) {
    harness_.sendSecure(stalled, CompanionSecureMessage::make<Kind::clipboardGet>({CompanionRequestID::random(), {}}));
    ++asked;
  }
  EXPECT_TRUE(stalled.connection->isCancelled());
  // Each text is 4,194,304 bytes. Fifteen make 62,914,560, below the bound of 67,108,864; sixteen
  // texts alone reach it exactly, and what the messages add around them takes the total over.
  EXPECT_EQ(asked, 16) << "15 answers of 4 MiB fit in 64 MiB; the 16th does not";
  EXPECT_TRUE(log.contains(base::LogLevel::error,
                           "Secure connection failed: Control queue overflow (67108864 pending bytes)."));
  const auto id = CompanionRequestID::random();
  // Asks for the same 4 MiB text on the other session: the bound is kept per session, so one that
  // still reads is not affected by the one that stopped.
  auto replies = exchange(other, CompanionSecureMessage::make<Kind::clipboardGet>({id, {}}));
  ASSERT_EQ(replies.size(), 1u);
  const auto* update = replies[0].payloadOf<Kind::clipboardUpdate>();
  ASSERT_NE(update, nullptr);
  EXPECT_EQ(update->text.value_or("").size(), std::size_t{4} << 20);
  EXPECT_FALSE(other.connection->isCancelled());
}

TEST_F(CompanionSecureDispatchTest, RichSetIsAppliedOnceAndForwardedOnceToEachOtherAuthenticatedSession) {
  auto sender = startSession();
  auto other = startSession();
  // This session must neither receive the forwarded content nor be closed by the attempt, since it
  // has not completed sessionReady.
  auto unauthenticated = harness_.connect();
  harness_.authenticate(unauthenticated, keys_);  // keyed, no sessionReady yet

  const auto copied = textContent("from the tablet");
  const auto firstID = CompanionRequestID::random();
  EXPECT_EQ(exchange(sender, richSet(firstID, copied)), std::vector<CompanionSecureMessage>{acknowledgement(firstID)});
  const auto secondID = CompanionRequestID::random();
  // The same content object, and so the same change id, under a new request id. The repeat is
  // acknowledged like the first but is neither written nor forwarded again.
  EXPECT_EQ(exchange(sender, richSet(secondID, copied)),
            std::vector<CompanionSecureMessage>{acknowledgement(secondID)});
  EXPECT_EQ(pasteboard_.writeCount(), 1);
  EXPECT_EQ(pasteboard_.values(),
            (std::map<PasteboardType, base::Bytes>{{PasteboardType::string, base::toBytes("from the tablet")}}));

  auto forwarded = harness_.newSecure(other);
  // Two sets were sent, yet one update arrives; the sender gets none, as its exchanges above
  // returned only acknowledgements.
  ASSERT_EQ(forwarded.size(), 1u);
  const auto* update = forwarded[0].payloadOf<Kind::richClipboardUpdate>();
  ASSERT_NE(update, nullptr) << forwarded[0].type();
  EXPECT_EQ(update->content, copied);  // ids unchanged
  // The forwarded update is not an answer to anything this session asked, so it carries a request
  // id of its own and not one from the sender.
  EXPECT_NE(update->requestID, firstID);
  EXPECT_NE(update->requestID, secondID);
  EXPECT_TRUE(harness_.newBodies(unauthenticated).empty());
  EXPECT_FALSE(unauthenticated.connection->isCancelled());

  // The set content is what a get returns until the clipboard changes.
  EXPECT_EQ(richGetContent(other), copied);
}

TEST_F(CompanionSecureDispatchTest, RichGetKeepsItsChangeIDUntilTheClipboardChanges) {
  auto device = startSession();
  pasteboard_.copyFromElsewhere({{PasteboardType::string, base::toBytes("one")}});
  auto first = richGetContent(device);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, ContentKind::plainText);
  EXPECT_EQ(first->uniformTypeIdentifier, "public.utf8-plain-text");
  // Taken after the first get, so that the second can be shown to add no read.
  const int reads = pasteboard_.readCount();
  auto again = richGetContent(device);
  EXPECT_EQ(again, first);
  EXPECT_EQ(pasteboard_.readCount(), reads);  // served from the cache

  pasteboard_.copyFromElsewhere({{PasteboardType::string, base::toBytes("two")}});
  auto changed = richGetContent(device);
  ASSERT_TRUE(changed);
  // A change on the clipboard gets a new change id, while the origin id stays the same because the
  // content still comes from this host.
  EXPECT_NE(changed->changeID, first->changeID);
  EXPECT_EQ(changed->originID, first->originID);
  EXPECT_EQ(changed->payload, base::toBytes("two"));

  // What the companion read is known: the device sending it back writes nothing.
  const int writes = pasteboard_.writeCount();
  const auto id = CompanionRequestID::random();
  EXPECT_EQ(exchange(device, richSet(id, *changed)), std::vector<CompanionSecureMessage>{acknowledgement(id)});
  EXPECT_EQ(pasteboard_.writeCount(), writes);
}

TEST_F(CompanionSecureDispatchTest, RichGetTakesTheFirstKindInReadOrder) {
  struct Case {
    const char* name;
    std::map<PasteboardType, base::Bytes> clipboard;
    std::optional<ContentKind> kind;  // none: no content
    const char* uniformTypeIdentifier;
  };
  const auto text = base::toBytes("text");
  const auto rtf = base::toBytes("{\\rtf1 x}");
  const auto url = base::toBytes("https://example.org/a");
  const auto fileURL = base::toBytes("file:///home/user/report.pdf");
  // Going down the first four rows, each leaves out the kind that won before, which shows the full
  // order: PNG, RTF, URL, text. The next two show that a file URL is passed over, falling back to
  // text if there is any.
  const Case cases[] = {
      {"png over everything",
       {{PasteboardType::png, kPng}, {PasteboardType::rtf, rtf}, {PasteboardType::url, url},
        {PasteboardType::string, text}},
       ContentKind::png, "public.png"},
      {"rtf over url and text",
       {{PasteboardType::rtf, rtf}, {PasteboardType::url, url}, {PasteboardType::string, text}},
       ContentKind::rtf, "public.rtf"},
      {"url over text", {{PasteboardType::url, url}, {PasteboardType::string, text}}, ContentKind::url, "public.url"},
      {"text", {{PasteboardType::string, text}}, ContentKind::plainText, "public.utf8-plain-text"},
      {"a file manager's copy gives its text", {{PasteboardType::url, fileURL}, {PasteboardType::string, text}},
       ContentKind::plainText, "public.utf8-plain-text"},
      {"a file URL alone gives nothing", {{PasteboardType::url, fileURL}}, std::nullopt, ""},
      {"empty clipboard", {}, std::nullopt, ""},
  };
  auto device = startSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pasteboard_.copyFromElsewhere(c.clipboard);
    auto got = richGetContent(device);
    // Stops at the first mismatch, because the checks below read both optionals.
    ASSERT_EQ(got.has_value(), c.kind.has_value());
    // Rows without content end here, so their empty type identifier is never compared.
    if (!got) continue;
    EXPECT_EQ(got->kind, *c.kind);
    EXPECT_EQ(got->uniformTypeIdentifier, c.uniformTypeIdentifier);
  }
  EXPECT_EQ(pasteboard_.unbracketedAccessCount(), 0);
}

TEST_F(CompanionSecureDispatchTest, InvalidClipboardContentIsAnsweredWithItsText) {
  auto device = startSession();
  // An empty PNG is a PNG without its signature; the next get reads again.
  pasteboard_.copyFromElsewhere({{PasteboardType::png, {}}, {PasteboardType::string, base::toBytes("text")}});
  // The invalid PNG still wins over the text beside it, so the answer is an error and not the
  // text. The second attempt adds a read of its own, which shows that a failed read is not kept in
  // the cache.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int reads = pasteboard_.readCount();
    const auto id = CompanionRequestID::random();
    EXPECT_EQ(exchange(device, richGet(id)),
              std::vector<CompanionSecureMessage>{acknowledgement(id, "The clipboard content is invalid.")});
    EXPECT_EQ(pasteboard_.readCount(), reads + 1);
  }

  struct Case {
    const char* name;
    std::optional<CompanionClipboardContent> content;
    const char* error;
  };
  // Each row breaks one thing. The large text is 1,048,577 bytes, one more than 1 MiB. The wrong
  // type pairs PNG bytes with an RTF identifier. The last has a matching type but holds a file
  // URL, which is refused when a device sets it, although the same kind of URL is merely passed
  // over when reading.
  const Case cases[] = {
      {"no content", std::nullopt, "The clipboard content is invalid."},
      {"too large", textContent(std::string(1'048'577, 'x')), "The clipboard content exceeds the allowed limit."},
      {"wrong type", content(ContentKind::png, "public.rtf", kPng), "The clipboard type does not match its content."},
      {"bad form", content(ContentKind::url, "public.url", base::toBytes("file:///etc/passwd")),
       "The clipboard content is invalid."},
  };
  // Content must be checked in full before the clipboard is touched, so none of the rows may
  // change this count.
  const int writes = pasteboard_.writeCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = CompanionRequestID::random();
    EXPECT_EQ(exchange(device, richSet(id, c.content)),
              std::vector<CompanionSecureMessage>{acknowledgement(id, c.error)});
  }
  EXPECT_EQ(pasteboard_.writeCount(), writes);
  EXPECT_FALSE(device.connection->isCancelled());
}

TEST_F(CompanionSecureDispatchTest, TheNewest256ChangeIDsAreRemembered) {
  auto device = startSession();
  const auto first = textContent("first");
  // Throws the replies away; the write count alone shows whether a content was new or already
  // known.
  auto setContent = [&](const CompanionClipboardContent& value) {
    exchange(device, richSet(CompanionRequestID::random(), value));
  };
  setContent(first);
  // Together with the first content this makes 256 remembered ids. The text is the same each time,
  // but textContent gives every one its own change id.
  for (int i = 0; i < 255; ++i) setContent(textContent("other"));
  int writes = pasteboard_.writeCount();
  setContent(first);  // still among the newest 256
  EXPECT_EQ(pasteboard_.writeCount(), writes);
  // This is the 257th id and pushes out the oldest. That is still the first content, so setting it
  // again just before did not move it up among the newest.
  setContent(textContent("one more"));
  writes = pasteboard_.writeCount();
  setContent(first);  // forgotten now
  // With its id forgotten, the first content counts as new and is written again.
  EXPECT_EQ(pasteboard_.writeCount(), writes + 1);
}

}  // namespace
}  // namespace tandrel::runtime
