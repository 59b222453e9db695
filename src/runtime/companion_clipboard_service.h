#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/expected.h"
#include "base/uuid.h"
#include "protocol/companion_clipboard_command.h"
#include "protocol/companion_rich_clipboard.h"
#include "protocol/companion_secure_message.h"
#include "runtime/companion_session_host.h"
#include "runtime/pasteboard.h"

namespace tandrel::runtime {

// The plain and rich clipboard messages of authenticated sessions, and the
// clipboard's memory: what this machine copied, which changes a device has
// already sent or been sent, and the content last read or written. Gets
// answer when the clipboard's read comes back, so other messages are
// handled meanwhile; a session gone by then is not answered.
class CompanionClipboardService {
 public:
  using SessionPointer = CompanionSessionHost::SessionPointer;

  // `pasteboard` must not be null.
  CompanionClipboardService(CompanionSessionHost& host, std::shared_ptr<Pasteboard> pasteboard);

  void setClipboardText(const protocol::CompanionClipboardCommand& command, const SessionPointer& session);
  void sendClipboardText(const protocol::CompanionClipboardCommand& command, const SessionPointer& session);
  // Also sends the content to every other authenticated session.
  void setRichClipboard(const protocol::CompanionRichClipboardCommand& command, const SessionPointer& session);
  void sendRichClipboard(const protocol::CompanionRequestID& requestID, const SessionPointer& session);

 private:
  using ContentResult =
      base::Expected<std::optional<protocol::CompanionClipboardContent>, protocol::CompanionEnhancedProtocolError>;
  using ReadingHandler = std::function<void(const PasteboardReading&, const SessionPointer&)>;

  // Reads `types`; `then` runs on the main executor while the host and the
  // session are still there.
  void readForSession(std::vector<PasteboardType> types, const SessionPointer& session, ReadingHandler then);
  void answerClipboardText(const protocol::CompanionRequestID& requestID, const PasteboardReading& reading,
                           std::int64_t changeCount, const SessionPointer& session);
  void answerRichClipboard(const protocol::CompanionRequestID& requestID, ContentResult content,
                           const SessionPointer& session);
  // The content of a reading begun at `changeCount`; none when the clipboard
  // holds none of the four kinds or its owner did not answer.
  ContentResult pasteboardContent(const PasteboardReading& reading, std::int64_t changeCount);
  void writeClipboardContent(const protocol::CompanionClipboardContent& content);
  void rememberClipboardChange(const base::Uuid& changeID);

  CompanionSessionHost& host_;
  std::shared_ptr<Pasteboard> pasteboard_;
  // The origin of what this machine copies, the change ids already applied
  // or read (oldest first, at most 256), and the content last read or
  // written with the change count it was stored at (-1 matches no count).
  const base::Uuid clipboardOriginID_ = base::Uuid::random();
  std::deque<base::Uuid> seenClipboardChangeIDs_;
  std::optional<protocol::CompanionClipboardContent> cachedClipboardContent_;
  std::int64_t cachedPasteboardChangeCount_ = -1;
  // The clipboard change whose text was last found too large to send.
  std::optional<std::int64_t> oversizedClipboardChangeCount_;
};

}  // namespace tandrel::runtime
