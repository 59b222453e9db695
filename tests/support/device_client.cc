/*
 * Plays the device's side of the companion protocol over one TCP socket. A client exists only once
 * connectTo() has read the server's hello; pair() and authenticate() then exchange plain messages,
 * and sealed ones follow through handshake_, which carries the key state from step to step.
 * Incoming units are a four-byte length and a body, read by readExactly() against a deadline. Each
 * step takes the next unit off the stream whatever it is, so an unexpected one is used up when the
 * step fails.
 */
#include "support/device_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::testing {

using protocol::CompanionPlainMessage;
using protocol::CompanionSecureMessage;

namespace {

// The value type cannot be deduced from the text, so callers name it.
template <class T>
base::Expected<T, std::string> failure(std::string text) {
  return base::unexpected(std::move(text));
}

}  // namespace

std::unique_ptr<DeviceClient> DeviceClient::connect(std::uint16_t port, std::string* error) {
  return connectTo("127.0.0.1", port, error);
}

std::unique_ptr<DeviceClient> DeviceClient::connectTo(const std::string& ipv4Address, std::uint16_t port,
                                                      std::string* error) {
  // Close-on-exec keeps programs the test starts from inheriting the socket, which would hold the
  // connection open after this client closes it.
  int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) {
    if (error) *error = "socket failed";
    return nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Takes dotted numbers only: `localhost` gives 0 and ends here, as no name is looked up.
  if (::inet_pton(AF_INET, ipv4Address.c_str(), &address.sin_addr) != 1) {
    ::close(descriptor);
    if (error) *error = "not an IPv4 address";
    return nullptr;
  }
  if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
    if (error) *error = "connect failed";
    return nullptr;
  }
  // From here the client owns the descriptor, so the early returns below close it through the
  // destructor. The constructor is private, which rules out std::make_unique.
  std::unique_ptr<DeviceClient> client(new DeviceClient(descriptor));
  auto body = client->readUnitBody();
  if (!body) {
    if (error) *error = "no hello: " + body.error();
    return nullptr;
  }
  auto hello = protocol::CompanionHello::decode(base::asText(*body));
  if (!hello) {
    if (error) *error = "bad hello: " + hello.error().message;
    return nullptr;
  }
  client->hello_ = std::move(*hello);
  return client;
}

DeviceClient::~DeviceClient() { ::close(descriptor_); }

bool DeviceClient::sendBytes(base::ByteView bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL, sending to a server that has closed would raise SIGPIPE and end the
    // whole test process instead of returning an error.
    ssize_t n = ::send(descriptor_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

bool DeviceClient::sendPlain(const CompanionPlainMessage& message) {
  auto unit = protocol::encodePlainMessage(message);
  // A message that cannot be encoded gives false before any byte is sent.
  return unit && sendBytes(*unit);
}

// Fills `out` completely or fails; a count of 0 succeeds at once, which is how an empty body is
// read. The texts `closed` and `timeout` are part of the contract: closesWithoutReply() and
// leave() compare against `closed`.
base::Expected<void, std::string> DeviceClient::readExactly(std::uint8_t* out, std::size_t count,
                                                            std::chrono::steady_clock::time_point deadline) {
  std::size_t done = 0;
  while (done < count) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.4 ms left counts as 0 and times out. The check precedes each
    // read, so a steady trickle of bytes cannot stretch the deadline.
    if (left.count() <= 0) return failure<void>("timeout");
    // Waits only when nothing is there: megabyte units arrive in many reads.
    ssize_t n = ::recv(descriptor_, out + done, count - done, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd descriptor{descriptor_, POLLIN, 0};
      int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) return failure<void>("timeout");
      if (ready < 0) return failure<void>("poll failed");
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return failure<void>("closed");
    // A reset counts as closed, like an orderly end, even in the middle of a unit.
    if (n < 0) return failure<void>(errno == ECONNRESET ? "closed" : "recv failed");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Expected<base::Bytes, std::string> DeviceClient::readUnitBody(std::chrono::milliseconds timeout) {
  base::Bytes body;
  if (auto read = readUnitBodyInto(body, timeout); !read) return failure<base::Bytes>(read.error());
  return body;
}

base::Expected<void, std::string> DeviceClient::readUnitBodyInto(base::Bytes& body,
                                                                 std::chrono::milliseconds timeout) {
  // One deadline covers both the prefix and the body.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t prefix[4];
  if (auto read = readExactly(prefix, sizeof prefix, deadline); !read) return read;
  // Taken before the body is read, so the time its transfer needs falls after this point.
  lastUnitStartedAt_ = std::chrono::steady_clock::now();
  // Shrinking or regrowing within the capacity allocates nothing, which is what makes reusing
  // `body` worthwhile. If the next read fails, `body` has the announced size but may be only
  // partly filled, and the rest of the unit can still arrive: a later read would take those bytes
  // for a length.
  body.resize(protocol::CompanionSecureFrameCodec::readUInt32(base::ByteView(prefix, sizeof prefix)));
  return readExactly(body.data(), body.size(), deadline);
}

base::Expected<CompanionPlainMessage, std::string> DeviceClient::readPlain(std::chrono::milliseconds timeout) {
  auto body = readUnitBody(timeout);
  if (!body) return failure<CompanionPlainMessage>(body.error());
  auto message = CompanionPlainMessage::decode(base::asText(*body));
  if (!message) return failure<CompanionPlainMessage>("undecodable plain unit: " + message.error().message);
  return std::move(*message);
}

base::Expected<std::string, std::string> DeviceClient::readRejection() {
  auto message = readPlain();
  if (!message) return failure<std::string>(message.error());
  if (const auto* reason = message->rejectionReason()) return *reason;
  return failure<std::string>("expected a refusal, got " + std::string(message->type()));
}

base::Expected<PairedDeviceKeys, std::string> DeviceClient::pair(std::string_view code, std::string clientName) {
  if (!sendPlain(handshake_.pairingRequest(std::move(clientName)))) return failure<PairedDeviceKeys>("send failed");
  auto challengeMessage = readPlain();
  if (!challengeMessage) return failure<PairedDeviceKeys>(challengeMessage.error());
  const auto* challenge = challengeMessage->payloadIf<protocol::CompanionPairingChallenge>();
  // A refusal at this stage ends up here too, reported by its type and not by its reason.
  if (!challenge) return failure<PairedDeviceKeys>("expected a challenge, got " + std::string(challengeMessage->type()));
  // Checked before a key is derived, so the pairing stays with the companion that sent the hello.
  if (challenge->companionFingerprint != hello_.identityFingerprint) {
    return failure<PairedDeviceKeys>("the challenge names another companion than the hello");
  }
  auto key = handshake_.pairingKey(*challenge);
  if (!key) return failure<PairedDeviceKeys>(key.error());
  if (!sendPlain(CompanionPlainMessage::pairingCompletion({challenge->invitationID, std::string(code)}))) {
    return failure<PairedDeviceKeys>("send failed");
  }
  auto acceptedMessage = readPlain();
  if (!acceptedMessage) return failure<PairedDeviceKeys>(acceptedMessage.error());
  if (const auto* reason = acceptedMessage->rejectionReason()) return failure<PairedDeviceKeys>("rejected: " + *reason);
  const auto* accepted = acceptedMessage->payloadIf<protocol::CompanionPairingAccepted>();
  if (!accepted) return failure<PairedDeviceKeys>("expected an acceptance");
  // The fingerprint comes from the server's acceptance, the key from this side's own derivation.
  // Pairing opens no session: the result still has to go through authenticate().
  return PairedDeviceKeys{accepted->clientFingerprint, *key};
}

base::Expected<void, std::string> DeviceClient::authenticate(const PairedDeviceKeys& keys) {
  if (!sendPlain(handshake_.authenticationRequest(keys.fingerprint))) return failure<void>("send failed");
  auto message = readPlain();
  if (!message) return failure<void>(message.error());
  if (const auto* reason = message->rejectionReason()) return failure<void>("rejected: " + *reason);
  const auto* challenge = message->payloadIf<protocol::CompanionAuthenticationChallenge>();
  if (!challenge) return failure<void>("expected an authentication challenge");
  // The outcome of this check is the outcome of the step; sealed messages come after it succeeds.
  return handshake_.acceptChallenge(*challenge, keys);
}

base::Expected<CompanionSecureMessage, std::string> DeviceClient::startSession(const PairedDeviceKeys& keys,
                                                                              const CompanionSecureMessage& ready) {
  if (auto authenticated = authenticate(keys); !authenticated) {
    return failure<CompanionSecureMessage>(authenticated.error());
  }
  if (!sendSecure(ready)) return failure<CompanionSecureMessage>("send failed");
  auto accepted = readSecure();
  if (!accepted) return accepted;
  if (accepted->kind() != protocol::CompanionSecureMessageKind::sessionAccepted) {
    return failure<CompanionSecureMessage>("expected sessionAccepted, got " + std::string(accepted->type()));
  }
  return accepted;
}

bool DeviceClient::sendSecure(const CompanionSecureMessage& message) {
  base::Bytes unit = handshake_.sealedUnit(message);
  // An empty unit means that sealing failed, and nothing is sent.
  return !unit.empty() && sendBytes(unit);
}

base::Expected<CompanionSecureMessage, std::string> DeviceClient::readSecure(std::chrono::milliseconds timeout) {
  auto body = readUnitBody(timeout);
  if (!body) return failure<CompanionSecureMessage>(body.error());
  return handshake_.open(*body);
}

// The pong must be the very next sealed message. Anything the server sends in between fails the
// round trip and is consumed, so pending messages have to be read first.
base::Expected<void, std::string> DeviceClient::roundTrip(std::uint64_t value) {
  if (!sendSecure(CompanionSecureMessage::ping(value))) return failure<void>("send failed");
  auto reply = readSecure();
  if (!reply) return failure<void>(reply.error());
  if (reply->kind() != protocol::CompanionSecureMessageKind::pong) {
    return failure<void>("expected pong, got " + std::string(reply->type()));
  }
  const auto* echoed = reply->payloadOf<protocol::CompanionSecureMessageKind::pong>();
  if (!echoed || *echoed != value) return failure<void>("pong carries another value");
  return {};
}

bool DeviceClient::closesWithoutReply(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t byte = 0;
  // Asks for a single byte, since any data at all disproves a silent close. Such a byte is lost,
  // and the stream no longer starts at a length prefix.
  auto read = readExactly(&byte, 1, deadline);
  return !read && read.error() == "closed";
}

bool DeviceClient::leave(std::chrono::milliseconds timeout) {
  if (::shutdown(descriptor_, SHUT_WR) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::uint8_t dropped[65536];
  for (;;) {
    // Waits for one byte under the deadline, then the recv below takes what else is there without
    // waiting. With 200000 bytes queued and full reads, three passes drop 65537 each and a fourth
    // the last 3389.
    auto read = readExactly(dropped, 1, deadline);
    if (!read) return read.error() == "closed";
    const ssize_t more = ::recv(descriptor_, dropped, sizeof dropped, MSG_DONTWAIT);
    // A negative result is not judged here: it may only mean that nothing is queued, and the next
    // readExactly() tells that from a real end.
    if (more == 0) return true;
  }
}

}  // namespace tandrel::testing
