/*
 * Answers clipboard gets and sets from sessions and passes a rich set on to the other
 * authenticated ones. A get that needs the pasteboard notes its change count, starts a read and
 * finishes in a handler that runs only while host and session are still there. Rich content is
 * kept with the change count it belongs to, so a get at the same count needs no read. Remembered
 * change ids stop content from being applied again when a device sends it back. The public methods
 * must run on the host's main executor, which they check.
 */
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "base/expected_blocking.h"
#include "base/log.h"
#include "base/queue_check.h"
#include "base/utf8.h"
#include "protocol/companion_secure_frame_codec.h"
#include "runtime/companion_clipboard_service.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionClipboardContent;
using protocol::CompanionEnhancedProtocolError;
using protocol::CompanionSecureMessage;
using ContentKind = protocol::CompanionClipboardContentKind;
using Kind = protocol::CompanionSecureMessageKind;

constexpr base::Logger kLog("clipboard");
constexpr std::size_t kRememberedChangeLimit = 256;

// How each kind sits on the clipboard, in the order a read tries them.
struct ClipboardRow {
  ContentKind kind;
  PasteboardType type;
  const char* uniformTypeIdentifier;
};
// The first row that yields content wins: an image copied together with text is sent as the image.
constexpr std::array<ClipboardRow, 4> kClipboardRows = {{
    {ContentKind::png, PasteboardType::png, "public.png"},
    {ContentKind::rtf, PasteboardType::rtf, "public.rtf"},
    {ContentKind::url, PasteboardType::url, "public.url"},
    {ContentKind::plainText, PasteboardType::string, "public.utf8-plain-text"},
}};

PasteboardType pasteboardType(ContentKind kind) {
  for (const auto& row : kClipboardRows) {
    if (row.kind == kind) return row.type;
  }
  return PasteboardType::string;
}

CompanionSecureMessage acknowledgement(const protocol::CompanionRequestID& requestID,
                                       std::optional<std::string> errorMessage = std::nullopt) {
  return CompanionSecureMessage::make<Kind::acknowledgement>({requestID, std::move(errorMessage)});
}

}  // namespace

// The host is held by reference and the read handlers capture this, so the service has to live as
// long as the host.
CompanionClipboardService::CompanionClipboardService(CompanionSessionHost& host, std::shared_ptr<Pasteboard> pasteboard)
    : host_(host), pasteboard_(std::move(pasteboard)) {}

void CompanionClipboardService::setClipboardText(const protocol::CompanionClipboardCommand& command,
                                                 const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  const std::string& text = command.text ? *command.text : std::string();
  base::expectingBlocking([&] { pasteboard_->write(PasteboardType::string, base::asBytes(text)); });
  host_.send(acknowledgement(command.requestID), session);
}

void CompanionClipboardService::sendClipboardText(const protocol::CompanionClipboardCommand& command,
                                                  const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  // Taken before the read starts; answerClipboardText() uses it only to log an oversized text once
  // per clipboard change.
  const std::int64_t changeCount = pasteboard_->changeCount();
  readForSession({PasteboardType::string}, session,
                 [this, requestID = command.requestID, changeCount](const PasteboardReading& reading,
                                                                   const SessionPointer& current) {
                   answerClipboardText(requestID, reading, changeCount, current);
                 });
}

void CompanionClipboardService::answerClipboardText(const protocol::CompanionRequestID& requestID,
                                                    const PasteboardReading& reading, std::int64_t changeCount,
                                                    const SessionPointer& session) {
  const PasteboardValue* value = reading.find(PasteboardType::string);
  // The clipboard gives bytes; the JSON writer needs valid UTF-8.
  std::string text = value ? base::toValidUtf8(base::asText(value->bytes)) : std::string();
  auto answer = CompanionSecureMessage::make<Kind::clipboardUpdate>({requestID, std::move(text)});
  // Escaping can make one character six bytes, so the encoded answer is
  // what must fit in a frame; a text too large for one reads as no text
  // rather than ending the session.
  bool fits = value == nullptr || !value->isOversized();
  if (fits) {
    // An encoding that fails is handled like a text that is too large.
    auto encoded = answer.encode();
    fits = encoded && encoded->size() <= protocol::CompanionSecureFrameCodec::kMaximumPlaintextSize;
  }
  if (!fits) {
    if (oversizedClipboardChangeCount_ != changeCount) {
      oversizedClipboardChangeCount_ = changeCount;
      kLog.notice("Clipboard text of " + std::to_string(value ? value->size : 0) +
                  " bytes is too large for one message; sent as empty.");
    }
    answer = CompanionSecureMessage::make<Kind::clipboardUpdate>({requestID, std::string()});
  }
  host_.send(std::move(answer), session);
}

void CompanionClipboardService::setRichClipboard(const protocol::CompanionRichClipboardCommand& command,
                                                 const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  if (!command.content) {
    const auto error = CompanionEnhancedProtocolError::invalidClipboardPayload();
    host_.send(acknowledgement(command.requestID, error.errorDescription()), session);
    return;
  }
  const CompanionClipboardContent& content = *command.content;
  // Checked before the duplicate lookup and the write, so content that fails never reaches the
  // pasteboard, the cache or other sessions.
  if (auto valid = content.validate(); !valid) {
    host_.send(acknowledgement(command.requestID, valid.error().errorDescription()), session);
    return;
  }
  // Already applied or read here: a device echoing it back changes nothing.
  if (std::find(seenClipboardChangeIDs_.begin(), seenClipboardChangeIDs_.end(), content.changeID) !=
      seenClipboardChangeIDs_.end()) {
    host_.send(acknowledgement(command.requestID), session);
    return;
  }
  writeClipboardContent(content);
  // Stored before the content goes out, so a receiver that sends it back meets the check above and
  // is only acknowledged.
  rememberClipboardChange(content.changeID);
  cachedClipboardContent_ = content;
  // Read after the write, because the count must belong to the new content; a rich get at this
  // count is then answered from the cache.
  cachedPasteboardChangeCount_ = pasteboard_->changeCount();
  host_.send(acknowledgement(command.requestID), session);

  // Sending may close sessions, so pick the receivers first.
  std::vector<SessionPointer> others;
  for (const auto& [id, other] : host_.sessions()) {
    if (id != session->id && other->isAuthenticated) others.push_back(other);
  }
  for (const auto& other : others) {
    // This update answers no request, so it gets a fresh request id; the content keeps its change
    // id, by which an echo is recognised.
    host_.send(
        CompanionSecureMessage::make<Kind::richClipboardUpdate>({protocol::CompanionRequestID::random(), content}),
        other);
  }
}

void CompanionClipboardService::sendRichClipboard(const protocol::CompanionRequestID& requestID,
                                                  const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(host_.mainExecutor());
  const std::int64_t changeCount = pasteboard_->changeCount();
  // The cached content can be empty: a clipboard already found to hold nothing usable is also
  // answered without a read.
  if (changeCount == cachedPasteboardChangeCount_) {
    answerRichClipboard(requestID, cachedClipboardContent_, session);
    return;
  }
  std::vector<PasteboardType> types;
  // All kinds are asked for in one read, and pasteboardContent() picks among them when it returns.
  for (const auto& row : kClipboardRows) types.push_back(row.type);
  readForSession(std::move(types), session,
                 [this, requestID, changeCount](const PasteboardReading& reading, const SessionPointer& current) {
                   answerRichClipboard(requestID, pasteboardContent(reading, changeCount), current);
                 });
}

void CompanionClipboardService::answerRichClipboard(const protocol::CompanionRequestID& requestID,
                                                    ContentResult content, const SessionPointer& session) {
  // Failures travel as an acknowledgement with an error text; an empty clipboard is no failure and
  // goes out as an update without content.
  if (!content) {
    host_.send(acknowledgement(requestID, content.error().errorDescription()), session);
    return;
  }
  host_.send(CompanionSecureMessage::make<Kind::richClipboardUpdate>({requestID, std::move(*content)}), session);
}

CompanionClipboardService::ContentResult CompanionClipboardService::pasteboardContent(const PasteboardReading& reading,
                                                                                      std::int64_t changeCount) {
  // An owner that did not answer may answer the next time: nothing to keep.
  if (reading.ownerGaveNoAnswer) return std::optional<CompanionClipboardContent>();
  // A get that shared this read has stored its content already.
  if (changeCount == cachedPasteboardChangeCount_) return cachedClipboardContent_;
  // What changed while the read ran is read by the next get, not kept as
  // what was read here.
  const bool unchanged = pasteboard_->changeCount() == changeCount;

  // An error ends the search for every kind but URL: an oversized PNG is reported, not replaced by
  // the text beside it. Errors are not cached, so the next get reads again.
  for (const auto& row : kClipboardRows) {
    const PasteboardValue* value = reading.find(row.type);
    if (!value) continue;
    // A URL that does not pass (too long, or a file manager's file:// URI
    // list, which no device may open) leaves the text copied with it.
    if (value->isOversized()) {
      if (row.kind == ContentKind::url) continue;
      return base::unexpected(CompanionEnhancedProtocolError::clipboardPayloadTooLarge());
    }
    // Each reading that gets this far makes a new change id, while the origin id stays the same
    // for the life of the service.
    CompanionClipboardContent content{base::Uuid::random(), clipboardOriginID_, row.kind, row.uniformTypeIdentifier,
                                      value->bytes};
    if (row.type == PasteboardType::string) {
      // Repaired before validation, so the bytes that are checked are the ones that are sent and
      // cached.
      content.payload = base::toBytes(base::toValidUtf8(base::asText(content.payload)));
    }
    if (auto valid = content.validate(); !valid) {
      if (row.kind == ContentKind::url) continue;
      return base::unexpected(valid.error());
    }
    if (unchanged) {
      cachedClipboardContent_ = content;
      cachedPasteboardChangeCount_ = changeCount;
    }
    // Remembered even when not cached, since the content is sent either way and may come back.
    rememberClipboardChange(content.changeID);
    return std::optional<CompanionClipboardContent>(std::move(content));
  }
  if (unchanged) {
    // Storing the empty result lets later gets at this count answer at once. A clipboard whose
    // only match was a rejected URL ends here too.
    cachedClipboardContent_.reset();
    cachedPasteboardChangeCount_ = changeCount;
  }
  return std::optional<CompanionClipboardContent>();
}

void CompanionClipboardService::readForSession(std::vector<PasteboardType> types, const SessionPointer& session,
                                               ReadingHandler then) {
  // Weak pointers keep a slow read from prolonging the life of the host or the session.
  std::weak_ptr<CompanionSessionHost> weakHost = host_.weakHost();
  std::weak_ptr<CompanionSessionHost::Session> weakSession = session;
  pasteboard_->read(std::move(types), [weakHost, weakSession, then = std::move(then)](
                                          std::shared_ptr<const PasteboardReading> reading) {
    auto host = weakHost.lock();
    auto current = weakSession.lock();
    // A session object may still exist when the host no longer counts it as current, so locking it
    // is not enough. The locked pointers hold both while the handler runs.
    if (!host || !current || !host->isCurrent(*current)) return;
    then(*reading, current);
  });
}

void CompanionClipboardService::writeClipboardContent(const CompanionClipboardContent& content) {
  const PasteboardType type = pasteboardType(content.kind);
  // The view below may point into this string, so it is declared out here to last until the write.
  // PNG and RTF payloads are written byte for byte.
  std::string repaired;
  base::ByteView value = content.payload;
  if (type == PasteboardType::string || type == PasteboardType::url) {
    repaired = base::toValidUtf8(base::asText(content.payload));
    value = base::asBytes(repaired);
  }
  base::expectingBlocking([&] { pasteboard_->write(type, value); });
}

void CompanionClipboardService::rememberClipboardChange(const base::Uuid& changeID) {
  // Past 256 ids the oldest goes first: the 257th pushes out the first, whose content would be
  // applied again if it came back.
  seenClipboardChangeIDs_.push_back(changeID);
  while (seenClipboardChangeIDs_.size() > kRememberedChangeLimit) seenClipboardChangeIDs_.pop_front();
}

}  // namespace tandrel::runtime
