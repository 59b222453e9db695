// The plain phase of a session: pairing, authentication and the switch to
// sealed frames, ended by the device's first sealed message.

#include <algorithm>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "network/companion_identity.h"
#include "network/secret_store.h"
#include "protocol/companion_capability.h"
#include "protocol/companion_secure_frame_codec.h"
#include "runtime/companion_server_runtime.h"

namespace tandrel::runtime {
namespace {

using network::CompanionServerHandshakeProgress;
using protocol::CompanionPlainMessage;
using protocol::CompanionSecureFrameCodec;
using protocol::CompanionSecureMessage;

// In bytes, for both sides: the client's nonce is checked against it and the server's is generated
// with it.
constexpr std::size_t kNonceLength = 32;
constexpr std::string_view kInvalidPairingInvitationText = "Invalid pairing invitation.";
constexpr std::string_view kInvalidClientNonceText = "Invalid client nonce.";
constexpr std::string_view kNotPairedText = "iPad not paired.";
constexpr std::string_view kClientMessageNotAllowedText = "Client message is not allowed.";

}  // namespace

// A pairing completion and an authentication request wait for the secret
// store: they take the channel's completion and run it once they have
// continued, so nothing behind them is decoded before their key is in place.
void CompanionServerRuntime::handlePlainMessage(const CompanionPlainMessage& message, const SessionPointer& session,
                                                Completion& completion) {
  using Kind = CompanionPlainMessage::Kind;
  // The completion is passed by reference to the two handlers that may have to wait. One that
  // waits leaves it empty, and routeInboundMessage then does not run it; otherwise it is still
  // filled on return and runs at once. The dereferenced payloadIf results rely on kind() naming
  // the payload that is stored.
  switch (message.kind()) {
    case Kind::pairingRequest:
      handlePairingRequest(*message.payloadIf<protocol::CompanionPairingRequest>(), session);
      return;
    case Kind::pairingCompletion:
      handlePairingCompletion(*message.payloadIf<protocol::CompanionPairingCompletion>(), session, completion);
      return;
    case Kind::authenticationRequest:
      handleAuthenticationRequest(*message.payloadIf<protocol::CompanionAuthenticationRequest>(), session,
                                  completion);
      return;
    // Only the companion sends these kinds. In the plain phase they are answered with a rejection
    // and the session stays open, whereas their sealed counterparts close it.
    case Kind::pairingChallenge:
    case Kind::pairingAccepted:
    case Kind::authenticationChallenge:
    case Kind::rejected:
      reject(std::string(kClientMessageNotAllowedText), session);
      return;
  }
}

void CompanionServerRuntime::handlePairingRequest(const protocol::CompanionPairingRequest& request,
                                                  const SessionPointer& session) {
  // Without an active invitation the device gets the error text, and an earlier pending request
  // stays as it was.
  auto invitation = dependencies_.pairing->requireActiveInvitation();
  if (!invitation) {
    reject(invitation.error().errorDescription(), session);
    return;
  }
  // A repeated request replaces the pending one.
  session->pendingPairingRequest = request;
  // Kept so that handlePairingCompletion can tell which invitation this session was shown, even if
  // another has become active since.
  session->pendingInvitationID = invitation->id;
  reportProgress(session->id, CompanionServerHandshakeProgress::pairingChallengeIssued);
  protocol::CompanionPairingChallenge challenge;
  challenge.invitationID = invitation->id;
  challenge.companionPublicKey = invitation->companionPublicKey;
  challenge.companionFingerprint = invitation->companionFingerprint;
  challenge.nonce = invitation->nonce;
  challenge.expiresAt = invitation->expiresAt;
  // The remaining seconds are worked out from the companion's wall clock, so this figure does not
  // depend on the device's clock agreeing with it, as expiresAt does.
  challenge.expiresInSeconds = protocol::CompanionPairingChallenge::secondsUntil(
      invitation->expiresAt, dependencies_.wallClock->now());
  replyPlain(CompanionPlainMessage::pairingChallenge(std::move(challenge)), session);
}

// Checks the completion against the session and the active invitation, then lets the pairing
// coordinator do the work and continues in finishPairingCompletion. The channel's completion is
// taken only after the checks have passed, so a refusal here leaves it for the caller to run.
void CompanionServerRuntime::handlePairingCompletion(const protocol::CompanionPairingCompletion& completion,
                                                     const SessionPointer& session, Completion& resume) {
  const auto& active = *dependencies_.pairing->activeInvitation();
  // While another completion waits for its key write, the invitation is
  // taken.
  const bool matches = session->pendingInvitationID && *session->pendingInvitationID == completion.invitationID &&
                       active && active->id == completion.invitationID && session->pendingPairingRequest &&
                       !dependencies_.pairing->isCompletingPairing();
  // The id has to match both the invitation this session was shown and the one active now. If the
  // session was shown A and B has replaced it, a completion for A fails against the active
  // invitation and one for B fails against the session.
  if (!matches) {
    reject(std::string(kInvalidPairingInvitationText), session);
    return;
  }
  const protocol::CompanionPairingRequest& request = *session->pendingPairingRequest;
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  // Lets the coordinator ask, while it works, whether the session is still registered. It has to
  // be asked on the main executor, because isCurrent checks the queue. The weak pointers keep
  // neither the runtime nor the session alive during the wait.
  auto isStillWanted = [weak, weakSession] {
    auto self = weak.lock();
    auto current = weakSession.lock();
    return self && current && self->isCurrent(*current);
  };
  // The exchange empties the caller's completion, so routeInboundMessage does not run it as well;
  // from here on the callback below is what runs it.
  auto held = std::make_shared<Completion>(std::exchange(resume, {}));
  dependencies_.pairing->completePairing(
      request.clientName, request.clientPublicKey, completion.verificationCode, std::move(isStillWanted),
      [weak, weakSession, held](base::Expected<network::PairedClient, network::PairingFailure> client) {
        // The result is used only while the session is registered, but the completion runs either
        // way, so the channel is not left waiting.
        auto self = weak.lock();
        auto current = weakSession.lock();
        if (self && current && self->isCurrent(*current)) self->finishPairingCompletion(client, current);
        (*held)();
      });
}

void CompanionServerRuntime::finishPairingCompletion(
    const base::Expected<network::PairedClient, network::PairingFailure>& client, const SessionPointer& session) {
  if (!client) {
    // The pending pairing stays, so a corrected code may follow.
    reject(network::errorDescription(client.error()), session);
    return;
  }
  // With both cleared, a further completion on this session fails the check in
  // handlePairingCompletion until a new pairing request has been answered.
  session->pendingPairingRequest.reset();
  session->pendingInvitationID.reset();
  reportProgress(session->id, CompanionServerHandshakeProgress::pairingCompleted);
  // Pairing installs no session key: the session stays in the plain phase until the device sends
  // an authentication request.
  replyPlain(CompanionPlainMessage::pairingAccepted({client->fingerprint}), session);
}

// Refusals change nothing on the session, so a request may be repeated.
void CompanionServerRuntime::handleAuthenticationRequest(const protocol::CompanionAuthenticationRequest& request,
                                                         const SessionPointer& session, Completion& resume) {
  // Tested before the key lookup, so a nonce of the wrong length does not reach the secret store.
  if (request.clientNonce.size() != kNonceLength) {
    reject(std::string(kInvalidClientNonceText), session);
    return;
  }
  // Device text names a secret-store account: anything that is not a
  // fingerprint cannot have a key.
  if (!network::isFingerprintText(request.clientFingerprint)) {
    // The same text as for a well-formed fingerprint that has no key, see finishAuthentication.
    reject(std::string(kNotPairedText), session);
    return;
  }
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  std::weak_ptr<Session> weakSession = session;
  auto held = std::make_shared<Completion>(std::exchange(resume, {}));
  // The request is captured by copy: the parameter refers into the message owned by
  // routeInboundMessage, which is gone once that method has returned.
  dependencies_.pairing->lookUpSharedKey(
      request.clientFingerprint,
      [weak, weakSession, held, request](network::SecurePairingCoordinator::SharedKeyResult sharedKey) {
        auto self = weak.lock();
        auto current = weakSession.lock();
        if (self && current && self->isCurrent(*current)) self->finishAuthentication(request, sharedKey, current);
        (*held)();
      });
}

// Turns the stored shared key into a key for this session, switches both channels to it and
// answers with the server's nonce and proof. Each step that can be rejected comes before the first
// change to the session, so after a rejection it is still in the plain phase and can try again.
void CompanionServerRuntime::finishAuthentication(const protocol::CompanionAuthenticationRequest& request,
                                                  const network::SecurePairingCoordinator::SharedKeyResult& sharedKey,
                                                  const SessionPointer& session) {
  if (!sharedKey) {
    reject(sharedKey.error().errorDescription(), session);
    return;
  }
  // The lookup itself worked but found no key. A lookup that failed was answered above with its
  // own error text.
  if (!*sharedKey) {
    reject(std::string(kNotPairedText), session);
    return;
  }
  // A randomBytes dependency, when set, takes the place of the codec's own generator.
  auto serverNonce = dependencies_.randomBytes ? dependencies_.randomBytes(kNonceLength)
                                               : CompanionSecureFrameCodec::randomBytes(kNonceLength);
  if (!serverNonce) {
    reject(serverNonce.error().errorDescription(), session);
    return;
  }
  // The client's nonce comes first and the server's second, 32 + 32 = 64 bytes. The device has to
  // join them in the same order, or it derives a different key. With fresh nonces the session key
  // changes although the shared key stays the same.
  base::Bytes salt = request.clientNonce;
  salt.insert(salt.end(), serverNonce->begin(), serverNonce->end());
  auto derived = base::crypto::hkdfSha256(**sharedKey, salt, base::asBytes(CompanionSecureFrameCodec::sessionKeyInfo),
                                          sizeof(base::crypto::Key32));
  if (!derived) {
    reject(derived.error().message, session);
    return;
  }
  // The derivation was asked for exactly the size of Key32, so the copy fills the array.
  base::crypto::Key32 key{};
  std::copy(derived->begin(), derived->end(), key.begin());
  // From here on send() accepts messages for this session; without a key it closes the session
  // instead. The fingerprint is what closeSessions and streamingClientCount later go by.
  session->sessionKey = key;
  session->clientFingerprint = request.clientFingerprint;
  // Both activations are queued before this message's completion, so the
  // next unit either way is a sealed frame with sequence 0.
  session->inbound->activate(key);
  session->outbound->activate(key);
  const base::crypto::Digest32 proof =
      CompanionSecureFrameCodec::serverProof(key, request.clientFingerprint, request.clientNonce, *serverNonce);
  // isAuthenticated is still false at this point. It is set when the device's first sealed message
  // reaches finishHandshake.
  reportProgress(session->id, CompanionServerHandshakeProgress::authenticationChallengeIssued);
  // Goes out as a plain frame although the outbound channel is already active, because replyPlain
  // writes to the connection and bypasses that channel. The device needs the nonce in it before it
  // can derive the key.
  replyPlain(CompanionPlainMessage::authenticationChallenge({*serverNonce, base::Bytes(proof.begin(), proof.end())}),
             session);
}

// Before authentication only the three forms of sessionReady are accepted;
// anything else closes the session without a reply.
void CompanionServerRuntime::finishHandshake(const CompanionSecureMessage& message, const SessionPointer& session) {
  if (message.kind() != protocol::CompanionSecureMessageKind::sessionReady) {
    closeSession(session);
    return;
  }
  // The form with client capabilities sets the flag and fills the list, the form with capability
  // extensions sets the flag alone, and the bare form leaves both as they are here.
  bool isExtensionClient = false;
  std::vector<std::string> clientExtensions;
  if (const auto* listed = message.payloadIf<CompanionSecureMessage::SessionReadyWithClientCapabilities>()) {
    isExtensionClient = true;
    clientExtensions = listed->capabilityExtensions;
  } else if (message.payloadIf<CompanionSecureMessage::SessionReadyWithCapabilityExtensions>()) {
    isExtensionClient = true;
  }
  // Set before the progress report and the reply. It also opens the dispatch table to the session
  // and makes livenessTick start watching it.
  session->isAuthenticated = true;
  reportProgress(session->id, CompanionServerHandshakeProgress::authenticated);
  // The progress handler may have closed the session, and then there is nothing left to negotiate.
  if (!isCurrent(*session)) return;
  const auto advertised = protocol::advertisedCapabilities(isAccessibilityTrusted());
  const auto negotiated = protocol::negotiatedCapabilities(advertised, isExtensionClient, clientExtensions);
  session->negotiatedCapabilities = {negotiated.begin(), negotiated.end()};
  send(CompanionSecureMessage::sessionAcceptedReply(advertised, isExtensionClient, clientExtensions), session);
  // send can close the session, so its state is read again before the lock state follows. A device
  // that did not negotiate that capability is not sent it.
  if (!session->isAuthenticated ||
      session->negotiatedCapabilities.count(protocol::CompanionCapability::sessionLockState) == 0) {
    return;
  }
  // If the monitor has no value yet, nothing is sent now; broadcastSessionLockState can deliver a
  // state later.
  if (auto locked = dependencies_.sessionLockMonitor->isLocked()) {
    send(CompanionSecureMessage::make<protocol::CompanionSecureMessageKind::sessionLockState>({*locked}), session);
  }
}

// An unset callback counts as not trusted.
bool CompanionServerRuntime::isAccessibilityTrusted() const {
  return dependencies_.accessibilityTrusted && dependencies_.accessibilityTrusted();
}

// Sends the reason and leaves the session open, so the device may try again.
void CompanionServerRuntime::reject(std::string reason, const SessionPointer& session) {
  replyPlain(CompanionPlainMessage::rejected(std::move(reason)), session);
}

// A reply that cannot be encoded closes the session without a word.
void CompanionServerRuntime::replyPlain(const CompanionPlainMessage& message, const SessionPointer& session) {
  auto unit = protocol::encodePlainMessage(message);
  if (!unit) {
    closeSession(session);
    return;
  }
  sendPlainFrame(std::move(*unit), *session);
}

// Straight onto the connection: its one write queue keeps the unit in order
// with the hello before it and the sealed frames after it.
void CompanionServerRuntime::sendPlainFrame(base::Bytes unit, const Session& session) {
  // The send callback captures the session's id and a weak runtime, so a write in progress keeps
  // neither alive.
  std::weak_ptr<CompanionServerRuntime> weak = weak_from_this();
  base::Executor& main = main_;
  const base::Uuid id = session.id;
  session.connection->send(std::move(unit), [weak, &main, id](std::optional<std::string> error) {
    if (!error) return;
    main.post([weak, id, text = std::move(*error)] {
      auto self = weak.lock();
      if (!self) return;
      // The session may have closed before this runs on the main executor; the lookup then finds
      // nothing and the error is dropped.
      if (auto current = self->sessionFor(id)) self->failSession(current, text);
    });
  });
}

}  // namespace tandrel::runtime
