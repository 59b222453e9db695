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
    const auto sent = host->sentTo(session);
    EXPECT_EQ(sent.size(), before + 1);
    const auto* update = sent.back().payloadOf<Kind::richClipboardUpdate>();
    EXPECT_NE(update, nullptr);
    return update ? update->content : std::nullopt;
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

}  // namespace
}  // namespace tandrel::testing
