// The dispatch table: who handles each sealed message of a session.

#include <string>
#include <utility>

#include "base/log.h"
#include "base/queue_check.h"
#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

constexpr base::Logger kLog("secure-runtime");
// Bounds how much of a type name chosen by the device reaches the log, counted in code points and
// not in bytes.
constexpr std::size_t kLoggedTypeCharacters = 64;

// The first `count` characters (code points) of valid UTF-8 text.
std::string_view leadingCharacters(std::string_view text, std::size_t count) {
  // Each pass takes one lead byte and then the continuation bytes (10xxxxxx) that follow it, so
  // the cut falls between characters. For "aé", a count of 1 ends at byte 1 and a count of 2 at
  // byte 3, because é takes two bytes.
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    end += 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) end += 1;
  }
  return text.substr(0, end);
}

}  // namespace

// Reached from routeInboundMessage and, for a file request that had to wait, from
// resumeHeldInbound. Both keep the channel's completion themselves, so returning from here does
// not by itself let the next message through. A handler may close the session before this returns.
void CompanionServerRuntime::handleSecureMessage(CompanionSecureMessage message, const SessionPointer& session) {
  TANDREL_CHECK_ON_QUEUE(main_);
  // Until the handshake has ended, a sealed message goes to finishHandshake whatever its kind, so
  // the services below are reached from here only by authenticated sessions.
  if (!session->isAuthenticated) {
    finishHandshake(message, session);
    return;
  }
  // Has to come before the switch, which dereferences kind(). An unknown type leaves the session
  // open, unlike the known kinds at the end that a device may not send.
  if (message.isUnknown()) {
    const std::string_view type = leadingCharacters(message.type(), kLoggedTypeCharacters);
    // Escaped, so each character may take up to 16 bytes.
    kLog.info("Ignored unknown message type " + base::printable(type, type.size() * 4 + 1));
    return;
  }
  switch (*message.kind()) {
    // The pong returns the ping's own value. Here, as in the other cases that use payloadOf, a
    // null payload means that the message is dropped without a reply.
    case Kind::ping:
      if (const auto* value = message.payloadOf<Kind::ping>()) send(CompanionSecureMessage::pong(*value), session);
      return;
    case Kind::pong:
      // Its arrival already counted as traffic.
      return;
    case Kind::configureWakeRelayAllowlist:
      // A session without the right to use the wake relay is closed, not answered with an error.
      if (!wakeRelay_.isWakeRelayAllowed(*session)) {
        closeSession(session);
      } else if (const auto* command = message.payloadOf<Kind::configureWakeRelayAllowlist>()) {
        wakeRelay_.configureWakeRelayAllowlist(*command, session);
      }
      return;
    case Kind::wakeRelay:
      // Checks the wake-relay rule itself.
      if (const auto* request = message.payloadOf<Kind::wakeRelay>()) wakeRelay_.relayWake(*request, session);
      return;
    // If isSystemCommandRunning is set once this returns, holdsInboundForCommand stores the
    // completion and the messages behind the command wait.
    case Kind::systemCommand:
      if (const auto* command = message.payloadOf<Kind::systemCommand>()) {
        systemCommands_.performSystemCommand(*command, session);
      }
      return;
    case Kind::startStream:
      if (const auto* request = message.payloadOf<Kind::startStream>()) stream_.startStream(*request, session);
      return;
    case Kind::stopStream:
      if (const auto* requestID = message.payloadOf<Kind::stopStream>()) stream_.stopStream(*requestID, session);
      return;
    case Kind::requestKeyFrame:
      if (const auto* requestID = message.payloadOf<Kind::requestKeyFrame>()) {
        stream_.requestKeyFrame(*requestID, session);
      }
      return;
    case Kind::setVideoTierCap:
      if (const auto* command = message.payloadOf<Kind::setVideoTierCap>()) stream_.setVideoTierCap(*command, session);
      return;
    case Kind::videoFrameReceipt:
      if (const auto* receipt = message.payloadOf<Kind::videoFrameReceipt>()) {
        stream_.recordFrameReceipt(*receipt, session);
      }
      return;
    case Kind::displayCatalogRequest:
      if (const auto* request = message.payloadOf<Kind::displayCatalogRequest>()) {
        displayCatalog_.sendDisplayCatalog(*request, session);
      }
      return;
    case Kind::selectDisplay:
      if (const auto* selection = message.payloadOf<Kind::selectDisplay>()) {
        displayCatalog_.selectDisplay(*selection, session);
      }
      return;
    // The message is moved on whole, since the file service tells the three kinds apart. The limit
    // on pending requests is not tested here: holdsInboundForFiles has done so before the
    // dispatch.
    case Kind::fileCommand:
    case Kind::fileBrowse:
    case Kind::fileManifestRequest:
      files_.handleFileRequest(std::move(message), session);
      return;
    case Kind::input:
      // Applied by the input service, which completes the message itself; only
      // an unauthenticated session's input could get here, and it has
      // been handed to the handshake above.
      return;
    case Kind::curtain:
      if (const auto* command = message.payloadOf<Kind::curtain>()) curtain_.setCurtain(*command, session);
      return;
    case Kind::clipboardSet:
      if (const auto* command = message.payloadOf<Kind::clipboardSet>()) clipboard_.setClipboardText(*command, session);
      return;
    case Kind::clipboardGet:
      if (const auto* command = message.payloadOf<Kind::clipboardGet>()) {
        clipboard_.sendClipboardText(*command, session);
      }
      return;
    case Kind::richClipboardSet:
      if (const auto* command = message.payloadOf<Kind::richClipboardSet>()) {
        clipboard_.setRichClipboard(*command, session);
      }
      return;
    case Kind::richClipboardGet:
      if (const auto* command = message.payloadOf<Kind::richClipboardGet>()) {
        clipboard_.sendRichClipboard(command->requestID, session);
      }
      return;
    // These kinds are written out instead of being caught by a default, so a compiler can warn
    // when a new kind has no case.
    case Kind::sessionReady:  // a second one
    case Kind::sessionAccepted:
    case Kind::sessionLockState:
    case Kind::wakeRelayResponse:
    case Kind::videoFormat:
    case Kind::videoFrame:
    case Kind::acknowledgement:
    case Kind::clipboardUpdate:
    case Kind::fileResponse:
    case Kind::displayCatalog:
    case Kind::richClipboardUpdate:
    case Kind::fileListing:
    case Kind::fileManifest:
      // Only the companion sends these: the device broke the protocol.
      closeSession(session);
      return;
  }
}

}  // namespace tandrel::runtime
