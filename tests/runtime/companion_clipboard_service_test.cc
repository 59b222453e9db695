#include "runtime/companion_clipboard_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "fakes/runtime/fake_pasteboard.h"
#include "fakes/runtime/recording_session_host.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionClipboardContent;
using protocol::CompanionRequestID;
using protocol::CompanionRichClipboardCommand;
using Kind = protocol::CompanionSecureMessageKind;

CompanionClipboardContent textContent(const std::string& text) {
  return {base::Uuid::random(), base::Uuid::random(), protocol::CompanionClipboardContentKind::plainText,
          "public.utf8-plain-text", base::toBytes(text)};
}

struct ClipboardServiceTest : ::testing::Test {
  std::shared_ptr<RecordingSessionHost> host = std::make_shared<RecordingSessionHost>();
  std::shared_ptr<FakePasteboard> pasteboard = std::make_shared<FakePasteboard>();
  runtime::CompanionClipboardService service{*host, pasteboard};

  void set(const CompanionClipboardContent& content, const RecordingSessionHost::SessionPointer& from) {
    service.setRichClipboard(CompanionRichClipboardCommand{CompanionRequestID::random(), content}, from);
  }
  std::optional<CompanionClipboardContent> get(const RecordingSessionHost::SessionPointer& session) {
    const std::size_t before = host->sentTo(session).size();
    service.sendRichClipboard(CompanionRequestID::random(), session);
    return lastUpdate(session, before + 1);
  }
  // The content of the session's last message, which must be its
  // `count`th and a richClipboardUpdate.
  std::optional<CompanionClipboardContent> lastUpdate(const RecordingSessionHost::SessionPointer& session,
                                                      std::size_t count) {
    const auto sent = host->sentTo(session);
    EXPECT_EQ(sent.size(), count);
    if (sent.empty()) return std::nullopt;
    const auto* update = sent.back().payloadOf<Kind::richClipboardUpdate>();
    EXPECT_NE(update, nullptr);
    return update ? update->content : std::nullopt;
  }
  std::optional<std::string> plainGet(const RecordingSessionHost::SessionPointer& session) {
    service.sendClipboardText({CompanionRequestID::random(), std::nullopt}, session);
    const auto sent = host->sentTo(session);
    if (sent.empty()) return std::nullopt;
    const auto* update = sent.back().payloadOf<Kind::clipboardUpdate>();
    return update ? update->text : std::nullopt;
  }
};

// A change reaches every other authenticated session once; a device sending
// back what it was sent changes nothing and goes nowhere.
TEST_F(ClipboardServiceTest, ASetGoesToTheOtherAuthenticatedSessionsAndItsEchoIsOnlyAcknowledged) {
  auto sender = host->addSession("tablet");
  auto other = host->addSession("phone");
  auto unauthenticated = host->addSession(std::nullopt, false);
  const auto content = textContent("copied on the tablet");

  set(content, sender);
  const auto toSender = host->sentTo(sender);
  ASSERT_EQ(toSender.size(), 1u);
  const auto* acknowledged = toSender[0].payloadOf<Kind::acknowledgement>();
  ASSERT_NE(acknowledged, nullptr);
  EXPECT_EQ(acknowledged->errorMessage, std::nullopt);
  const auto toOther = host->sentTo(other);
  ASSERT_EQ(toOther.size(), 1u);
  const auto* forwarded = toOther[0].payloadOf<Kind::richClipboardUpdate>();
  ASSERT_NE(forwarded, nullptr);
  EXPECT_EQ(forwarded->content, content);
  EXPECT_TRUE(host->sentTo(unauthenticated).empty());
  EXPECT_EQ(pasteboard->writeCount(), 1);

  set(content, other);
  const auto echoed = host->sentTo(other);
  ASSERT_EQ(echoed.size(), 2u);
  EXPECT_NE(echoed[1].payloadOf<Kind::acknowledgement>(), nullptr);
  EXPECT_EQ(host->sentTo(sender).size(), 1u);
  EXPECT_EQ(pasteboard->writeCount(), 1);
}

// What was read is remembered until the clipboard changes, and a device
// sending it back is not written again.
TEST_F(ClipboardServiceTest, AReadIsKeptUntilTheClipboardChangesAndItsEchoIsNotWritten) {
  auto session = host->addSession();
  pasteboard->copyFromElsewhere({{runtime::PasteboardType::string, base::toBytes("first")}});

  const auto first = get(session);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->payload, base::toBytes("first"));
  const int reads = pasteboard->readCount();
  EXPECT_EQ(get(session), first);
  EXPECT_EQ(pasteboard->readCount(), reads);

  set(*first, session);
  EXPECT_EQ(pasteboard->writeCount(), 0);

  pasteboard->copyFromElsewhere({{runtime::PasteboardType::string, base::toBytes("second")}});
  const auto second = get(session);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->payload, base::toBytes("second"));
  EXPECT_NE(second->changeID, first->changeID);
}

// An application that does not answer reads as an empty clipboard, and
// that is not kept: once it answers, without the clipboard having changed,
// its content is read.
TEST_F(ClipboardServiceTest, AnOwnerThatGaveNoAnswerReadsAsEmptyUntilItAnswers) {
  auto session = host->addSession();
  pasteboard->copyFromElsewhere({{runtime::PasteboardType::string, base::toBytes("late")}});
  pasteboard->setOwnerAnswers(false);

  EXPECT_EQ(plainGet(session), "");
  EXPECT_EQ(get(session), std::nullopt);
  EXPECT_EQ(get(session), std::nullopt);
  EXPECT_EQ(pasteboard->readCount(), 3) << "each get asks the clipboard again";

  pasteboard->setOwnerAnswers(true);
  const auto content = get(session);
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(content->payload, base::toBytes("late"));
  EXPECT_EQ(plainGet(session), "late");
}

// Gets answered by one read of the clipboard carry one change id, and the
// next get without a change keeps it without reading.
TEST_F(ClipboardServiceTest, GetsWaitingForOneReadAnswerTheSameChange) {
  auto first = host->addSession("tablet");
  auto second = host->addSession("phone");
  pasteboard->copyFromElsewhere({{runtime::PasteboardType::rtf, base::toBytes("{\\rtf1 shared}")}});
  pasteboard->holdReads(true);
  service.sendRichClipboard(CompanionRequestID::random(), first);
  service.sendRichClipboard(CompanionRequestID::random(), second);
  EXPECT_TRUE(host->sent.empty()) << "nothing is answered before the read comes back";

  pasteboard->answerHeldReads();
  const auto toFirst = lastUpdate(first, 1);
  ASSERT_TRUE(toFirst.has_value());
  EXPECT_EQ(lastUpdate(second, 1), toFirst);
  pasteboard->holdReads(false);
  const int reads = pasteboard->readCount();
  EXPECT_EQ(get(first), toFirst);
  EXPECT_EQ(pasteboard->readCount(), reads);
}

// A read that comes back after a device set the clipboard answers its get
// but does not replace what the set left: later gets return the device's
// content with its ids.
TEST_F(ClipboardServiceTest, AReadThatEndsAfterASetLeavesTheSetsContent) {
  auto reader = host->addSession("tablet");
  auto writer = host->addSession("phone");
  pasteboard->copyFromElsewhere({{runtime::PasteboardType::string, base::toBytes("before")}});
  pasteboard->holdReads(true);
  service.sendRichClipboard(CompanionRequestID::random(), reader);
  const auto fromDevice = textContent("from the phone");
  set(fromDevice, writer);

  pasteboard->answerHeldReads();
  EXPECT_TRUE(lastUpdate(reader, 2).has_value());  // the forwarded set, then the get's answer
  pasteboard->holdReads(false);
  EXPECT_EQ(get(reader), fromDevice);
}

// A session gone before its read comes back is not answered.
TEST_F(ClipboardServiceTest, ASessionGoneBeforeItsReadEndsIsNotAnswered) {
  auto leaving = host->addSession("tablet");
  auto staying = host->addSession("phone");
  pasteboard->copyFromElsewhere({{runtime::PasteboardType::string, base::toBytes("text")}});
  pasteboard->holdReads(true);
  service.sendClipboardText({CompanionRequestID::random(), std::nullopt}, leaving);
  service.sendClipboardText({CompanionRequestID::random(), std::nullopt}, staying);
  host->forget(leaving);

  pasteboard->answerHeldReads();
  EXPECT_TRUE(host->sentTo(leaving).empty());
  ASSERT_EQ(host->sentTo(staying).size(), 1u);
}

}  // namespace
}  // namespace tandrel::testing
