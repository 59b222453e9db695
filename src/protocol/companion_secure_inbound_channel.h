#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/executor.h"
#include "protocol/companion_length_prefixed_frame_decoder.h"
#include "protocol/companion_plain_message.h"
#include "protocol/companion_secure_message.h"

namespace tandrel::protocol {

// One message as the inbound channel hands it over: a plain handshake
// message before the session key is installed, a secure one after.
struct CompanionDecodedInboundMessage {
  static CompanionDecodedInboundMessage plain(CompanionPlainMessage message) { return {std::move(message)}; }
  static CompanionDecodedInboundMessage secure(CompanionSecureMessage message) { return {std::move(message)}; }

  const CompanionPlainMessage* plainMessage() const { return std::get_if<CompanionPlainMessage>(&value); }
  const CompanionSecureMessage* secureMessage() const { return std::get_if<CompanionSecureMessage>(&value); }

  std::variant<CompanionPlainMessage, CompanionSecureMessage> value;

  bool operator==(const CompanionDecodedInboundMessage&) const = default;
};

// Turns the bytes one connection receives into messages, one at a time:
// splits units, bounds what may wait, decodes each unit only when it is
// handed over (plain JSON without a key, an opened secure frame with the
// exact next sequence number with one), and hands over the next message only
// after the previous one's completion ran.
//
// All state lives on `queue`; the public methods post there and return at
// once, and the handlers run there. A failure is reported once, after the
// finish handler ran, and never after close(). Shared: the owner holds it,
// posted work holds it weakly (close() holds it strongly).
class CompanionSecureInboundChannel final : public std::enable_shared_from_this<CompanionSecureInboundChannel> {
 public:
  // Called once when the application is done with a message; any thread.
  // Further calls do nothing.
  using Completion = std::function<void()>;
  using MessageHandler = std::function<void(CompanionDecodedInboundMessage message, Completion completion)>;
  using FailureHandler = std::function<void(const std::string& text)>;
  using DecodeObserver = std::function<void()>;
  using FinishHandler = std::function<void()>;

  // The session's limits: two units of the largest size.
  static constexpr std::size_t kSessionMaximumPendingPayloadCount = 256;
  static constexpr std::size_t kSessionMaximumPendingPayloadByteCount = 33'554'432;

  // `queue` is the channel's own serial queue; it must outlive the channel.
  // `decodeObserver` runs on the queue just before each unit is decoded.
  static std::shared_ptr<CompanionSecureInboundChannel> create(
      base::Executor& queue, MessageHandler messageHandler, FailureHandler failureHandler,
      std::size_t maximumPendingPayloadCount = kSessionMaximumPendingPayloadCount,
      std::size_t maximumPendingPayloadByteCount = kSessionMaximumPendingPayloadByteCount,
      DecodeObserver decodeObserver = {});

  CompanionSecureInboundChannel(base::Executor& queue, MessageHandler messageHandler, FailureHandler failureHandler,
                                std::size_t maximumPendingPayloadCount, std::size_t maximumPendingPayloadByteCount,
                                DecodeObserver decodeObserver);
  CompanionSecureInboundChannel(const CompanionSecureInboundChannel&) = delete;
  CompanionSecureInboundChannel& operator=(const CompanionSecureInboundChannel&) = delete;

  // Bytes just received from the connection.
  void receive(base::Bytes bytes);
  // Installs the session key: from the next decode on, every unit is a
  // secure frame, starting at sequence 0. Call it before completing the
  // message that produced the key, so the next unit is already secure.
  void activate(const base::crypto::Key32& key);
  // Runs `handler` once nothing waits and nothing is with the application,
  // or when the channel closes or fails, or at once if it has. Replaces a
  // handler that has not run yet (which then never runs).
  void finishWhenDrained(FinishHandler handler);
  // Stops without a failure report; queued units are dropped.
  void close();

  // The failure text for the configured limits.
  std::string overflowText() const;

 private:
  void receiveOnQueue(const base::Bytes& bytes);
  void deliver();
  void completePayload(std::size_t length);
  void fail(const std::string& text);
  void closeOnQueue();
  void runFinishHandler();
  Completion makeCompletion(std::size_t length);

  base::Executor& queue_;  // owned by the session; outlives this
  const MessageHandler messageHandler_;
  const FailureHandler failureHandler_;
  const DecodeObserver decodeObserver_;
  const std::size_t maximumPendingPayloadCount_;
  const std::size_t maximumPendingPayloadByteCount_;

  // Touched only on queue_.
  CompanionLengthPrefixedFrameDecoder frameDecoder_;
  std::deque<base::Bytes> payloads_;        // complete units not yet handed over
  std::size_t pendingPayloadCount_ = 0;     // payloads_ + the one with the application
  std::size_t pendingPayloadByteCount_ = 0;  // their body bytes
  std::optional<base::crypto::Key32> key_;
  std::uint64_t nextSequence_ = 0;
  bool isWaitingForApplication_ = false;
  FinishHandler finishHandler_;
  bool closed_ = false;  // final
};

}  // namespace tandrel::protocol
