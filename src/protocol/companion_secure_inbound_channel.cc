/*
 * Moves received bytes through steps that run on one queue: a chunk is split into units, the units
 * are checked against two limits and queued, and the front unit is decoded and passed to the
 * application. Delivery then pauses until that message's completion posts back, which gives up the
 * unit's share of the limits and starts the next delivery. Decoding waits until that point, so a
 * key installed before the completion already applies to the very next unit. An error in
 * splitting, bounding or decoding closes the channel for good.
 */
#include "protocol/companion_secure_inbound_channel.h"

#include <atomic>
#include <utility>

#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {

std::shared_ptr<CompanionSecureInboundChannel> CompanionSecureInboundChannel::create(
    base::Executor& queue, MessageHandler messageHandler, FailureHandler failureHandler,
    std::size_t maximumPendingPayloadCount, std::size_t maximumPendingPayloadByteCount,
    DecodeObserver decodeObserver) {
  return std::make_shared<CompanionSecureInboundChannel>(queue, std::move(messageHandler), std::move(failureHandler),
                                                         maximumPendingPayloadCount, maximumPendingPayloadByteCount,
                                                         std::move(decodeObserver));
}

CompanionSecureInboundChannel::CompanionSecureInboundChannel(base::Executor& queue, MessageHandler messageHandler,
                                                             FailureHandler failureHandler,
                                                             std::size_t maximumPendingPayloadCount,
                                                             std::size_t maximumPendingPayloadByteCount,
                                                             DecodeObserver decodeObserver)
    : queue_(queue),
      messageHandler_(std::move(messageHandler)),
      failureHandler_(std::move(failureHandler)),
      decodeObserver_(std::move(decodeObserver)),
      maximumPendingPayloadCount_(maximumPendingPayloadCount),
      maximumPendingPayloadByteCount_(maximumPendingPayloadByteCount) {}

void CompanionSecureInboundChannel::receive(base::Bytes bytes) {
  queue_.post([weak = weak_from_this(), bytes = std::move(bytes)] {
    if (auto self = weak.lock()) self->receiveOnQueue(bytes);
  });
}

void CompanionSecureInboundChannel::activate(const base::crypto::Key32& key) {
  queue_.post([weak = weak_from_this(), key] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->key_ = key;
    // The expected sequence belongs to the key: a count left over from an earlier key would make
    // the first frame under the new one fail its check.
    self->nextSequence_ = 0;
  });
}

void CompanionSecureInboundChannel::finishWhenDrained(FinishHandler handler) {
  queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
    auto self = weak.lock();
    // A destroyed or closed channel still runs the handler, so a caller waiting for the drain is
    // not left hanging.
    if (!self || self->closed_) {
      if (handler) handler();
      return;
    }
    self->finishHandler_ = std::move(handler);
    // Only complete units count as waiting. If this test fails, the stored handler runs later,
    // from deliver on an empty queue or from closeOnQueue.
    if (!self->isWaitingForApplication_ && self->payloads_.empty()) self->runFinishHandler();
  });
}

void CompanionSecureInboundChannel::close() {
  // The strong reference lets the close, and with it a waiting finish handler, run even when the
  // owner drops its last reference right after this call.
  queue_.post([self = shared_from_this()] { self->closeOnQueue(); });
}

std::string CompanionSecureInboundChannel::overflowText() const {
  return "Inbound queue overflow (" + std::to_string(maximumPendingPayloadCount_) + " payloads / " +
         std::to_string(maximumPendingPayloadByteCount_) + " bytes).";
}

void CompanionSecureInboundChannel::receiveOnQueue(const base::Bytes& bytes) {
  if (closed_) return;
  auto units = frameDecoder_.append(bytes);
  if (!units) {
    fail(units.error().errorDescription());
    return;
  }
  // The units of one chunk are accepted or refused together. With a count limit of 256 and 254
  // held, two more fit, but three fail (3 > 256 - 254) and none of them is queued.
  std::size_t byteCount = 0;
  for (const auto& unit : *units) byteCount += unit.size();
  // Compared as "limit - held" so that huge limits cannot overflow; the
  // counters never exceed their limits.
  if (units->size() > maximumPendingPayloadCount_ - pendingPayloadCount_ ||
      byteCount > maximumPendingPayloadByteCount_ - pendingPayloadByteCount_) {
    fail(overflowText());
    return;
  }
  for (auto& unit : *units) payloads_.push_back(std::move(unit));
  pendingPayloadCount_ += units->size();
  pendingPayloadByteCount_ += byteCount;
  deliver();
}

void CompanionSecureInboundChannel::deliver() {
  if (closed_) return;
  if (isWaitingForApplication_) return;
  if (payloads_.empty()) {
    if (finishHandler_) runFinishHandler();
    return;
  }
  base::Bytes unit = std::move(payloads_.front());
  payloads_.pop_front();
  // Taken before the unit is moved into openInPlace, because completePayload must subtract exactly
  // what receiveOnQueue added.
  const std::size_t unitSize = unit.size();
  if (decodeObserver_) decodeObserver_();

  std::optional<CompanionDecodedInboundMessage> message;
  if (!key_) {
    auto plain = CompanionPlainMessage::decode(base::asText(unit));
    if (!plain) {
      fail(plain.error().message);
      return;
    }
    message = CompanionDecodedInboundMessage::plain(std::move(*plain));
  } else {
    auto secure = CompanionSecureFrameCodec::openInPlace(std::move(unit), *key_, nextSequence_);
    if (!secure) {
      fail(secure.error().errorDescription());
      return;
    }
    // Advances only after a frame has opened, so the frames under one key must carry 0, 1, 2 and
    // so on; a repeated or skipped number closes the channel.
    ++nextSequence_;
    message = CompanionDecodedInboundMessage::secure(std::move(*secure));
  }
  isWaitingForApplication_ = true;
  messageHandler_(std::move(*message), makeCompletion(unitSize));
}

// One-shot: a second call would release a unit that is still with the
// application and break the one-at-a-time order activation relies on.
CompanionSecureInboundChannel::Completion CompanionSecureInboundChannel::makeCompletion(std::size_t length) {
  // Copies of a std::function copy its captures, so the flag is shared: all copies of one
  // completion see it, and exchange lets a single caller through even when threads race.
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [weak = weak_from_this(), called, length] {
    if (called->exchange(true)) return;
    // Holding the channel while posting keeps its queue alive for the post.
    if (auto self = weak.lock()) {
      self->queue_.post([weak, length] {
        if (auto channel = weak.lock()) channel->completePayload(length);
      });
    }
  };
}

void CompanionSecureInboundChannel::completePayload(std::size_t length) {
  // closeOnQueue has already zeroed the counters, so a completion that arrives late must stop
  // here; subtracting would wrap them around.
  if (closed_) return;
  pendingPayloadCount_ -= 1;
  pendingPayloadByteCount_ -= length;
  isWaitingForApplication_ = false;
  deliver();
}

void CompanionSecureInboundChannel::fail(const std::string& text) {
  if (closed_) return;
  closeOnQueue();
  if (failureHandler_) failureHandler_(text);
}

void CompanionSecureInboundChannel::closeOnQueue() {
  if (closed_) return;
  closed_ = true;
  payloads_.clear();
  pendingPayloadCount_ = 0;
  pendingPayloadByteCount_ = 0;
  if (finishHandler_) runFinishHandler();
}

void CompanionSecureInboundChannel::runFinishHandler() {
  // Cleared explicitly because a moved-from std::function need not be empty, and a leftover target
  // could run a second time.
  FinishHandler handler = std::move(finishHandler_);
  finishHandler_ = nullptr;
  if (handler) handler();
}

}  // namespace tandrel::protocol
