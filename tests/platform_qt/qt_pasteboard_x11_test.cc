// The runtime's clipboard handlers over the real X clipboard of a private
// Xvfb, with xclip (and a Qt program offering several formats at once, as
// a file manager does) as the other applications.

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/qt/qt_pasteboard.h"
#include "platform/x11_clipboard/xcb_clipboard_reader.h"
#include "qt_test_application.h"
#include "runtime/runtime_harness.h"
#include "support/child_process.h"
#include "support/test_environment.h"
#include "support/x11_clipboard_holder.h"
#include "support/xvfb_server.h"

namespace tandrel::platform {
namespace {

using protocol::CompanionClipboardContent;
using protocol::CompanionRequestID;
using protocol::CompanionSecureMessage;
using testing::QtTestApplication;
using testing::RuntimeHarness;
using ContentKind = protocol::CompanionClipboardContentKind;
using runtime::PasteboardType;
using Kind = protocol::CompanionSecureMessageKind;

// The PNG signature, then each byte value once, then 64 zeros: 8 + 256 + 64 = 328 bytes. It is no
// valid image, but a conversion to text or a cut at a zero byte would show.
std::string pngBytes() {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  bytes.append(std::string(64, '\0'));
  return bytes;
}

// Exactly 1 MiB of text in characters of one to four bytes.
std::string mebibyteOfText() {
  std::string text;
  while (text.size() + 10 <= 1'048'576) text += "a\u00e4\u6771\U0001F642";
  // Each round adds 1 + 2 + 3 + 4 = 10 bytes, so 104,857 rounds give 1,048,570 and six z fill the
  // rest without cutting a character in half.
  text.append(1'048'576 - text.size(), 'z');
  return text;
}

// Both ids are random, so a content that later compares equal is this very one, not another made
// from the same bytes.
CompanionClipboardContent content(ContentKind kind, std::string uniformTypeIdentifier, std::string_view payload) {
  return {base::Uuid::random(), base::Uuid::random(), kind, std::move(uniformTypeIdentifier), base::toBytes(payload)};
}

// Another application holding the clipboard. When it is ended, Qt's loop
// runs until Qt has seen it go: the event also brings Qt's idea of the X
// server's time past that owner's, without which Qt's next write names an
// older time than the selection's last change and the server ignores it.
class OtherOwner {
 public:
  OtherOwner(std::unique_ptr<testing::ChildProcess> process, std::shared_ptr<runtime::Pasteboard> pasteboard)
      : process_(std::move(process)), pasteboard_(std::move(pasteboard)) {}
  // Moving leaves the source with a null process, and its destructor then returns at once instead
  // of waiting for a change that won't come.
  OtherOwner(OtherOwner&&) = default;
  ~OtherOwner() {
    if (!process_) return;
    const bool owning = process_->isRunning();  // an owner that lost the clipboard ends by itself
    // Taken before the process ends, so that the change its end brings is counted as new. If the
    // owner had already ended by itself, no further change is due and waiting for one would fail.
    const std::int64_t countBefore = pasteboard_->changeCount();
    process_.reset();
    if (!owning) return;
    EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return pasteboard_->changeCount() != countBefore; }))
        << "Qt never saw the other application go";
  }

 private:
  std::unique_ptr<testing::ChildProcess> process_;
  std::shared_ptr<runtime::Pasteboard> pasteboard_;
};

class QtPasteboardX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_QT_XCB();
    TANDREL_REQUIRE_TOOL("xclip");
    // The callback runs with the harness's dependencies at hand, so the reader can be tied to the
    // harness's main executor. The runtime and the tests share one pasteboard, which lets a test
    // see the count and data that the runtime works with.
    harness_ = std::make_unique<RuntimeHarness>(
        [this](runtime::CompanionServerRuntime::Dependencies& dependencies, base::ManualScheduler&) {
          auto reader = x11::openXcbClipboardReader(xvfb().displayName(), *dependencies.mainExecutor);
          // The error is streamed only when the check fails, so it is not asked of a reader that
          // opened.
          EXPECT_TRUE(reader.hasValue()) << reader.error();
          pasteboard_ = makeQtPasteboard(reader ? std::move(*reader) : nullptr);
          dependencies.pasteboard = pasteboard_;
        });
    keys_ = harness_->addPairedDevice();
  }

  const testing::XvfbServer& xvfb() const { return *QtTestApplication::shared().xvfb(); }

  // Each call makes a new connection with the same keys, so one test can hold several sessions of
  // the paired device.
  RuntimeHarness::Device startSession() {
    auto device = harness_->connect();
    harness_->startSession(device, keys_, CompanionSecureMessage::sessionReadyWithCapabilityExtensions());
    return device;
  }
  // Sends `message` and collects what comes back until `count` messages
  // have: gets are answered once the clipboard's read comes back.
  std::vector<CompanionSecureMessage> exchange(RuntimeHarness::Device& device, const CompanionSecureMessage& message,
                                               std::size_t count = 1) {
    harness_->sendSecure(device, message);
    std::vector<CompanionSecureMessage> replies;
    EXPECT_TRUE(QtTestApplication::processEventsUntil([&] {
      // Two queues have to turn here: Qt's loop brings clipboard events, and this runs the work
      // posted to the harness. With either one standing still, a get that needs the clipboard
      // would not be answered.
      harness_->run();
      for (auto& reply : harness_->newSecure(device)) replies.push_back(std::move(reply));
      // May end with more than `count`, as whatever is ready is taken at once. Callers that
      // compare the whole vector thereby also catch surplus replies.
      return replies.size() >= count;
    }));
    return replies;
  }
  // What the clipboard gives as `type` now.
  std::optional<base::Bytes> readNow(PasteboardType type) {
    // The outer optional tells whether the answer has come at all; the pointer inside is the
    // answer.
    std::optional<std::shared_ptr<const runtime::PasteboardReading>> reading;
    pasteboard_->read({type}, [&reading](auto result) { reading = std::move(result); });
    EXPECT_TRUE(QtTestApplication::processEventsUntil([&] {
      harness_->run();
      return reading.has_value();
    }));
    // Null when the clipboard has nothing as `type`, or when no answer came in time, which the
    // check above has already reported.
    const auto* value = reading ? (*reading)->find(type) : nullptr;
    return value ? std::optional(value->bytes) : std::nullopt;
  }
  // An empty result is a valid answer, meaning nothing to give. It also follows a missing or wrong
  // reply, but then a check here has already failed the test.
  std::optional<CompanionClipboardContent> richGet(RuntimeHarness::Device& device) {
    const auto id = CompanionRequestID::random();
    auto replies = exchange(device, CompanionSecureMessage::make<Kind::richClipboardGet>({id, std::nullopt}));
    EXPECT_EQ(replies.size(), 1u);
    if (replies.empty()) return std::nullopt;
    const auto* update = replies[0].payloadOf<Kind::richClipboardUpdate>();
    EXPECT_NE(update, nullptr) << replies[0].type();
    if (update == nullptr) return std::nullopt;
    EXPECT_EQ(update->requestID, id);
    return update->content;
  }

  // What xclip reads as `target`, while Qt answers for its selection.
  std::optional<std::string> readWithXclip(const std::string& target) {
    const auto file = temp_.path() / "pasted";
    // xclip runs from a second thread because Qt answers for its selection on this one. Waiting
    // here without turning the loop would leave xclip unanswered until its 20 seconds run out.
    auto reading = std::async(std::launch::async, [&] {
      return xvfb().run("timeout 20 xclip -selection clipboard -o -t '" + target + "' > '" + file.string() + "'");
    });
    EXPECT_TRUE(QtTestApplication::processEventsUntil(
        [&] { return reading.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    // xclip failed or was ended by `timeout`; the file then holds nothing worth comparing.
    if (reading.get() != 0) return std::nullopt;
    std::string pasted(std::filesystem::file_size(file), '\0');
    std::ifstream(file, std::ios::binary).read(pasted.data(), static_cast<std::streamsize>(pasted.size()));
    return pasted;
  }

  // Another application takes the clipboard; returns once Qt offers its
  // `type` with these bytes. A count change alone may still be the previous
  // owner's, whose events can arrive late.
  OtherOwner copyElsewhere(std::vector<std::string> command, runtime::PasteboardType type, std::string_view offered) {
    // Going through env gives these settings to the child alone and leaves the test's own
    // environment as it is.
    command.insert(command.begin(), {"/usr/bin/env", "DISPLAY=" + xvfb().displayName(),
                                     "DBUS_SESSION_BUS_ADDRESS=disabled:", "QT_QPA_PLATFORM=xcb"});
    // Taken before the child starts, so its change cannot slip in before the count is known.
    const std::int64_t countBefore = pasteboard_->changeCount();
    auto owner = std::make_unique<testing::ChildProcess>(std::move(command), testing::ChildProcess::Options{});
    const auto expected = base::toBytes(offered);
    // The count follows Qt's change signal, which may come after the new
    // owner's data can already be read.
    EXPECT_TRUE(QtTestApplication::processEventsUntil(
        [&] { return readNow(type) == expected && pasteboard_->changeCount() != countBefore; }))
        << "the other application never took the clipboard";
    return OtherOwner(std::move(owner), pasteboard_);
  }
  // The temporary stream is closed at the end of its statement, so the file is complete before a
  // child opens it. Using a name again replaces the earlier content.
  std::string fileWith(const std::string& name, std::string_view bytes) {
    const auto path = temp_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  // `bytes` is what xclip serves as `target`, `offered` what the pasteboard should then give as
  // `type`. They differ for a URI list, from which just the first link is taken.
  OtherOwner copyWithXclip(const std::string& target, std::string_view bytes, runtime::PasteboardType type,
                           std::string_view offered) {
    // With -quiet xclip stays in the foreground. Otherwise it would fork, and ending the child
    // process would not end the clipboard's owner.
    return copyElsewhere({"xclip", "-selection", "clipboard", "-t", target, "-i", "-quiet", fileWith("copied", bytes)},
                         type, offered);
  }

  testing::TempDir temp_;
  std::unique_ptr<RuntimeHarness> harness_;
  // Goes before the harness: its reader posts to the harness's queue.
  std::shared_ptr<runtime::Pasteboard> pasteboard_;
  testing::PairedDeviceKeys keys_;
};

// Takes each kind of content from a device's message through the runtime and Qt to xclip, an
// independent reader, and compares bytes. The url case expects a CRLF at the end, since
// text/uri-list closes each line with one.
TEST_F(QtPasteboardX11Test, WhatADeviceSetsIsReadByXclipExactly) {
  struct Case {
    const char* name;
    CompanionSecureMessage message;
    std::string target;
    std::string expected;
  };
  const std::string text = "Gr\u00fc\u00dfe aus \u6771\u4eac \U0001F642\nzweite Zeile\t";
  const std::string rtf = "{\\rtf1\\ansi Hello \\b bold\\b0 \\u8364?}";
  const auto id = CompanionRequestID::random();
  const Case cases[] = {
      {"plain text", CompanionSecureMessage::make<Kind::clipboardSet>({id, text}), "UTF8_STRING", text},
      {"plain text by its MIME name", CompanionSecureMessage::make<Kind::clipboardSet>({id, text}),
       "text/plain;charset=utf-8", text},
      {"a mebibyte of rich text",
       CompanionSecureMessage::make<Kind::richClipboardSet>(
           {id, content(ContentKind::plainText, "public.utf8-plain-text", mebibyteOfText())}),
       "UTF8_STRING", mebibyteOfText()},
      {"rtf", CompanionSecureMessage::make<Kind::richClipboardSet>({id, content(ContentKind::rtf, "public.rtf", rtf)}),
       "text/rtf", rtf},
      {"png",
       CompanionSecureMessage::make<Kind::richClipboardSet>({id, content(ContentKind::png, "public.png", pngBytes())}),
       "image/png", pngBytes()},
      {"url",
       CompanionSecureMessage::make<Kind::richClipboardSet>(
           {id, content(ContentKind::url, "public.url", "https://example.org/a?b=c")}),
       "text/uri-list", "https://example.org/a?b=c\r\n"},
  };
  auto device = startSession();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replies = exchange(device, c.message);
    const auto acknowledged = CompanionSecureMessage::make<Kind::acknowledgement>({id, std::nullopt});
    // Comparing the whole vector also proves that nothing but the acknowledgement came back.
    EXPECT_EQ(replies, std::vector<CompanionSecureMessage>{acknowledged});
    auto pasted = readWithXclip(c.target);
    ASSERT_TRUE(pasted.has_value());
    EXPECT_EQ(pasted->size(), c.expected.size());
    // A plain comparison, so that a failure doesn't print a mebibyte of text.
    EXPECT_TRUE(*pasted == c.expected);
    // Our own write leaves the count alone: a get returns the device's
    // content with its ids.
    if (const auto* set = c.message.payloadOf<Kind::richClipboardSet>()) {
      EXPECT_EQ(richGet(device), set->content);
    }
  }
}

// The opposite way: xclip owns the clipboard and the device asks. `copied` is what xclip serves
// and `payload` what must arrive. In the url case the comment line is passed over and the first of
// two links is taken.
TEST_F(QtPasteboardX11Test, WhatXclipCopiesReachesTheDeviceAsItsKind) {
  struct Case {
    const char* name;
    std::string target;
    std::string copied;
    runtime::PasteboardType type;
    ContentKind kind;
    std::string uniformTypeIdentifier;
    std::string payload;
  };
  const std::string text = "kopiert: \u00e4\u00f6\u00fc \u6771\u4eac \U0001F642";
  const std::string rtf = "{\\rtf1\\ansi copied}";
  std::string largePng = pngBytes();
  // Fills up to 8 MiB, 8,388,608 bytes. As 31 is odd, the low byte of i * 31 runs through all 256
  // values before it repeats, so lost or swapped pieces are likely to show.
  for (std::size_t i = 0; largePng.size() < (std::size_t{8} << 20); ++i) largePng.push_back(static_cast<char>(i * 31));
  const Case cases[] = {
      {"text", "UTF8_STRING", text, PasteboardType::string, ContentKind::plainText, "public.utf8-plain-text", text},
      {"rtf", "text/rtf", rtf, PasteboardType::rtf, ContentKind::rtf, "public.rtf", rtf},
      {"png", "image/png", pngBytes(), PasteboardType::png, ContentKind::png, "public.png", pngBytes()},
      // Large enough that xclip sends it in INCR pieces.
      {"8 MiB of png", "image/png", largePng, PasteboardType::png, ContentKind::png, "public.png", largePng},
      {"url", "text/uri-list", "# a comment\r\nhttps://example.org/x\r\nhttps://example.org/y\r\n",
       PasteboardType::url, ContentKind::url, "public.url", "https://example.org/x"},
  };
  auto device = startSession();
  std::optional<base::Uuid> previousChange;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner has to live through both gets below. It goes at the end of the round, before the
    // next one copies.
    auto owner = copyWithXclip(c.target, c.copied, c.type, c.payload);
    auto got = richGet(device);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, c.kind);
    EXPECT_EQ(got->uniformTypeIdentifier, c.uniformTypeIdentifier);
    EXPECT_TRUE(got->payload == base::toBytes(c.payload));
    // A new copy must get a new change id, even where the kind is the same as before, as with the
    // two png cases. In the first round there is no earlier id, so this passes by itself.
    EXPECT_NE(got->changeID, previousChange);
    previousChange = got->changeID;
    EXPECT_EQ(richGet(device), got);  // nothing changed: the same ids
  }

  // The plain get answers with bare text under the request's own id, without kind or change id.
  auto owner = copyWithXclip("UTF8_STRING", text, PasteboardType::string, text);
  const auto id = CompanionRequestID::random();
  EXPECT_EQ(exchange(device, CompanionSecureMessage::make<Kind::clipboardGet>({id, std::nullopt})),
            std::vector<CompanionSecureMessage>{CompanionSecureMessage::make<Kind::clipboardUpdate>({id, text})});
}

TEST_F(QtPasteboardX11Test, AFileManagersCopyGivesItsTextAndAFileURIAloneGivesNothing) {
  auto device = startSession();
  {
    // This owner offers the same file in three ways, and the text is what must reach the device.
    // The block ends it before the next copy begins.
    auto owner = copyElsewhere({TANDREL_CLIPBOARD_OWNER, "x-special/gnome-copied-files",
                                fileWith("special", "copy\nfile:///home/user/report.pdf"), "text/uri-list",
                                fileWith("uris", "file:///home/user/report.pdf\r\n"), "text/plain",
                                fileWith("text", "/home/user/report.pdf")},
                               PasteboardType::string, "/home/user/report.pdf");
    auto got = richGet(device);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->kind, ContentKind::plainText);
    EXPECT_EQ(got->payload, base::toBytes("/home/user/report.pdf"));
  }
  // This returns once the pasteboard gives the file URI as a url. The empty answer below is thus a
  // choice made with the URI in view, not a clipboard that had yet to change.
  auto owner = copyWithXclip("text/uri-list", "file:///home/user/report.pdf\r\n", PasteboardType::url,
                             "file:///home/user/report.pdf");
  EXPECT_EQ(richGet(device), std::nullopt);  // Qt would make text of the URI; it is not the owner's text
}

TEST_F(QtPasteboardX11Test, ARichSetReachesEachOtherAuthenticatedSessionOnce) {
  auto sender = startSession();
  auto other = startSession();
  auto unauthenticated = harness_->connect();
  // This connection authenticates but never starts a session, so nothing may be forwarded to it.
  harness_->authenticate(unauthenticated, keys_);

  const auto copied = content(ContentKind::rtf, "public.rtf", "{\\rtf1 shared}");
  const auto id = CompanionRequestID::random();
  // The same message twice, with the same request id and content: the other session must still get
  // it once.
  for (int time = 0; time < 2; ++time) {
    exchange(sender, CompanionSecureMessage::make<Kind::richClipboardSet>({id, copied}));
  }
  auto forwarded = harness_->newSecure(other);
  ASSERT_EQ(forwarded.size(), 1u);
  const auto* update = forwarded[0].payloadOf<Kind::richClipboardUpdate>();
  ASSERT_NE(update, nullptr) << forwarded[0].type();
  // The forwarded update is a message of its own and doesn't reuse the sender's request id.
  EXPECT_NE(update->requestID, id);
  EXPECT_EQ(update->content, copied);
  EXPECT_TRUE(harness_->newBodies(unauthenticated).empty());
  EXPECT_EQ(readWithXclip("text/rtf"), "{\\rtf1 shared}");
}

// An application that holds the clipboard and never answers reads as an
// empty clipboard; what a device then sets is read back from Qt.
TEST_F(QtPasteboardX11Test, AHolderThatNeverAnswersReadsAsAnEmptyClipboard) {
  auto device = startSession();
  const std::int64_t countBefore = pasteboard_->changeCount();
  testing::X11ClipboardHolder silent(xvfb().displayName(), {"UTF8_STRING", "never sent", false});
  ASSERT_TRUE(silent.owns());
  // Waits until Qt has seen the new holder; a get sent earlier could still be answered from the
  // state before it.
  EXPECT_TRUE(QtTestApplication::processEventsUntil([&] { return pasteboard_->changeCount() != countBefore; }));

  const auto id = CompanionRequestID::random();
  EXPECT_EQ(exchange(device, CompanionSecureMessage::make<Kind::clipboardGet>({id, std::nullopt})),
            std::vector<CompanionSecureMessage>{CompanionSecureMessage::make<Kind::clipboardUpdate>({id, ""})});
  EXPECT_EQ(richGet(device), std::nullopt);
  // Two gets have been answered by now, the plain and the rich one, yet the holder saw one
  // request: the second get doesn't ask it again.
  EXPECT_EQ(silent.requestCount(), 1) << "asked once, then left alone";

  // This set takes the clipboard from the silent holder, so the next get no longer depends on it.
  exchange(device, CompanionSecureMessage::make<Kind::clipboardSet>({id, "mine"}));
  EXPECT_EQ(exchange(device, CompanionSecureMessage::make<Kind::clipboardGet>({id, std::nullopt})),
            std::vector<CompanionSecureMessage>{CompanionSecureMessage::make<Kind::clipboardUpdate>({id, "mine"})});
}

}  // namespace
}  // namespace tandrel::platform
