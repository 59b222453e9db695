/*
 * Gives the byte limit for reading each clipboard type, taken from the protocol's payload limits
 * for png, rtf and url so that the runtime and the protocol share one number.
 */
#include "runtime/pasteboard.h"

#include "protocol/companion_rich_clipboard.h"
#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::runtime {

std::size_t pasteboardReadLimit(PasteboardType type) {
  using Kind = protocol::CompanionClipboardContentKind;
  switch (type) {
    case PasteboardType::png:
      return protocol::payloadLimit(Kind::png);
    case PasteboardType::rtf:
      return protocol::payloadLimit(Kind::rtf);
    case PasteboardType::url:
      return protocol::payloadLimit(Kind::url);
    case PasteboardType::string:
      // A plain get sends any text that fits in one message.
      return protocol::CompanionSecureFrameCodec::kMaximumPlaintextSize;
  }
  // Only a value that is no enumerator gets here.
  return 0;
}

}  // namespace tandrel::runtime
