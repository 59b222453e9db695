/*
 * Seals outgoing messages and hands them to the send operation one unit at a time, with waiting
 * control jobs going before waiting video. Public calls post to one queue, and the job lists, key,
 * sequence number and flags are touched there, so they need no lock. Control jobs are encoded and
 * counted against two limits when they arrive, while video is encoded only when its turn comes.
 * Nothing is sent before activate supplies a key; jobs queued earlier wait for it. A failed
 * encoding, seal or send, or a control overflow, closes the whole channel, and jobs dropped on the
 * way still get their completions.
 */
#include "protocol/companion_secure_outbound_channel.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "base/frame_trace.h"
#include "base/large_buffer_pool.h"
#include "protocol/companion_secure_frame_codec.h"

namespace tandrel::protocol {
namespace {

using Kind = CompanionSecureMessageKind;

// Below this a record is written into the JSON as any other text.
constexpr std::size_t kSplicedRecordMinimum = 65'536;

// Stands in for the record while the rest is encoded: its Base64, all "+",
// cannot occur in a request ID or a type name.
const base::Bytes& recordPlaceholder() {
  static const base::Bytes placeholder = [] {
    base::Bytes bytes;
    // The three bytes FB EF BE split into four 6-bit groups of 62, which is "+" in Base64. Eight
    // rounds give 24 bytes and so exactly 32 "+" with no padding.
    for (int i = 0; i < 8; ++i) bytes.insert(bytes.end(), {0xFB, 0xEF, 0xBE});
    return bytes;
  }();
  return placeholder;
}

// The file response whose record is written straight into the sealed unit.
const CompanionFileResponse* splicedResponseOf(const CompanionSecureMessage& message) {
  const auto* response = message.payloadOf<Kind::fileResponse>();
  // A response with an error message is left to the ordinary path, because the shell built in
  // encodeForSealing carries only the request ID and the record.
  if (!response || !response->payload || response->errorMessage ||
      response->payload->size() < kSplicedRecordMinimum) {
    return nullptr;
  }
  return response;
}

// Gives the JSON whole in head, or, for a large file record, as the text before and after the
// record. The record itself stays in the message, so the message must be kept unchanged until it
// is sealed.
base::Expected<CompanionSecureOutboundChannel::EncodedMessage, std::string> encodeForSealing(
    const CompanionSecureMessage& message) {
  CompanionSecureOutboundChannel::EncodedMessage encoded;
  const CompanionFileResponse* response = splicedResponseOf(message);
  if (!response) {
    auto json = message.encode();
    if (!json) return base::unexpected(json.error().message);
    // The size is read before the move, which leaves the source string unspecified.
    encoded.size = json->size();
    encoded.head = std::move(*json);
    return encoded;
  }
  CompanionFileResponse shell{response->requestID, recordPlaceholder(), std::nullopt};
  auto json = CompanionSecureMessage::make<Kind::fileResponse>(std::move(shell)).encode();
  if (!json) return base::unexpected(json.error().message);
  const std::string placeholder = base::base64Encode(recordPlaceholder());
  const auto at = json->find(placeholder);
  if (at == std::string::npos) return base::unexpected(std::string("file record placeholder missing"));
  encoded.head = json->substr(0, at);
  encoded.tail = json->substr(at + placeholder.size());
  encoded.splicesFileRecord = true;
  // The record counts at its Base64 length although it is not encoded yet, so the byte limit sees
  // the full JSON size. A record of 65,538 bytes adds 65,538 / 3 * 4 = 87,384.
  encoded.size = encoded.head.size() + base::base64EncodedLength(response->payload->size()) + encoded.tail.size();
  return encoded;
}

}  // namespace

// Runs the completion at most once, however many paths reach the gate. It is called outside the
// lock, so a completion that comes back to this gate cannot deadlock.
void CompanionSecureOutboundChannel::CompletionGate::complete() {
  Completion completion;
  {
    std::lock_guard guard(lock_);
    completion = std::move(completion_);
    // A moved-from function need not be empty, so it is cleared explicitly; otherwise a second
    // call could find something to run.
    completion_ = nullptr;
  }
  if (completion) completion();
}

// The channel must be owned by a shared_ptr: its posted tasks use weak_from_this, and close uses
// shared_from_this.
std::shared_ptr<CompanionSecureOutboundChannel> CompanionSecureOutboundChannel::create(
    base::Executor& queue, SendOperation sendOperation, FailureHandler failureHandler,
    std::size_t maximumPendingControlJobs, std::size_t maximumPendingControlBytes) {
  return std::make_shared<CompanionSecureOutboundChannel>(queue, std::move(sendOperation), std::move(failureHandler),
                                                          maximumPendingControlJobs, maximumPendingControlBytes);
}

// Both limits are raised to at least 1. With a job limit of 0, the test "pending >= limit" would
// refuse even the first control job.
CompanionSecureOutboundChannel::CompanionSecureOutboundChannel(base::Executor& queue, SendOperation sendOperation,
                                                               FailureHandler failureHandler,
                                                               std::size_t maximumPendingControlJobs,
                                                               std::size_t maximumPendingControlBytes)
    : queue_(queue),
      sendOperation_(std::move(sendOperation)),
      failureHandler_(std::move(failureHandler)),
      maximumPendingControlJobs_(std::max<std::size_t>(maximumPendingControlJobs, 1)),
      maximumPendingControlBytes_(std::max<std::size_t>(maximumPendingControlBytes, 1)) {}

CompanionSecureOutboundChannel::~CompanionSecureOutboundChannel() {
  // No other reference exists now, so touching the state off the queue is safe.
  closeOnQueue();
}

// Each activation restarts the sequence at 0, so activating again with the same key would repeat
// numbers under that key. The final pump starts whatever was queued before the key came.
void CompanionSecureOutboundChannel::activate(const base::crypto::Key32& key) {
  queue_.post([weak = weak_from_this(), key] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->key_ = key;
    self->nextSequence_ = 0;
    self->pump();
  });
}

// The flag is read when a frame is sealed, not when it is enqueued, so it also applies to video
// already waiting.
void CompanionSecureOutboundChannel::setBinaryVideoFramesEnabled(bool enabled) {
  queue_.post([weak = weak_from_this(), enabled] {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    self->binaryVideoFramesEnabled_ = enabled;
  });
}

void CompanionSecureOutboundChannel::enqueueControl(CompanionSecureMessage message, Completion completion) {
  Job job{base::Uuid::random(), {}, false, nullptr, {}, 0};
  job.messages.push_back(std::move(message));  // a list initialiser would copy it
  if (completion) job.completionGate = std::make_shared<CompletionGate>(std::move(completion));
  enqueue(std::move(job), false);
}

// Format and frame travel in one job, so no control message can slip between them and the format
// goes out first.
void CompanionSecureOutboundChannel::enqueueVideo(std::optional<CompanionH264Format> format,
                                                  CompanionH264Frame frame, Completion completion) {
  Job job{base::Uuid::random(), {}, true, std::make_shared<CompletionGate>(std::move(completion)), {}, 0};
  job.messages.reserve(2);
  if (format) job.messages.push_back(CompanionSecureMessage::make<CompanionSecureMessageKind::videoFormat>(*format));
  job.messages.push_back(CompanionSecureMessage::videoFrame(std::move(frame)));
  enqueue(std::move(job), true);
}

void CompanionSecureOutboundChannel::enqueue(Job job, bool isVideo) {
  job.isVideo = isVideo;
  queue_.post([weak = weak_from_this(), job = std::move(job)]() mutable {
    if (auto self = weak.lock()) {
      self->enqueueOnQueue(std::move(job));
    } else {
      // The channel was released before the task ran, so the job is completed here or its caller
      // would never hear of it.
      completeGate(job);
    }
  });
}

void CompanionSecureOutboundChannel::discardPendingVideo() {
  queue_.post([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->discardOnQueue();
  });
}

void CompanionSecureOutboundChannel::close() {
  // Unlike the other tasks this one holds a strong reference, so the channel lives until the close
  // has run.
  queue_.post([self = shared_from_this()] { self->closeOnQueue(); });
}

std::string CompanionSecureOutboundChannel::overflowText() const {
  return "Control queue overflow (" + std::to_string(maximumPendingControlJobs_) + " pending jobs).";
}

std::string CompanionSecureOutboundChannel::byteOverflowText() const {
  return "Control queue overflow (" + std::to_string(maximumPendingControlBytes_) + " pending bytes).";
}

// Encodes ahead of sending so that the real size is known for the byte limit. Entry i of encoded
// belongs to message i, which sealCurrentMessage relies on. Returns the error text, or none on
// success.
std::optional<std::string> CompanionSecureOutboundChannel::encodeControlJob(Job& job) {
  job.encoded.clear();
  job.encodedSize = 0;
  for (const auto& message : job.messages) {
    auto encoded = encodeForSealing(message);
    if (!encoded) return encoded.error();
    job.encodedSize += encoded->size;
    job.encoded.push_back(std::move(*encoded));
  }
  return std::nullopt;
}

// Both values are set together here so that the gauge follows the count. Relaxed order is enough
// because the gauge publishes only a number.
void CompanionSecureOutboundChannel::setPendingControlBytes(std::size_t bytes) {
  pendingControlBytes_ = bytes;
  pendingControlBytesGauge_.store(bytes, std::memory_order_relaxed);
}

void CompanionSecureOutboundChannel::completeGate(const Job& job) {
  if (job.completionGate) job.completionGate->complete();
}

void CompanionSecureOutboundChannel::enqueueOnQueue(Job job) {
  if (closed_) {
    completeGate(job);
    return;
  }
  if (job.isVideo) {
    videoJobs_.push_back(std::move(job));
  } else {
    // A control job being sent still counts. With a limit of 2, one in flight and one waiting make
    // the next one overflow. The count is tested before encoding, so a refused job costs no
    // encoding work.
    std::size_t pending = controlJobs_.size() + (currentJob_ && !currentJob_->isVideo ? 1 : 0);
    if (pending >= maximumPendingControlJobs_) {
      fail(overflowText(), std::move(job));
      return;
    }
    if (auto error = encodeControlJob(job)) {
      fail(*error, std::move(job));
      return;
    }
    // Written as "limit - held" so that a huge job cannot wrap the sum.
    if (job.encodedSize > maximumPendingControlBytes_ - pendingControlBytes_) {
      fail(byteOverflowText(), std::move(job));
      return;
    }
    // The test above keeps the held bytes within the limit, so its subtraction cannot wrap either.
    // With a limit of 100 and 70 held, a job of 30 fits and one of 31 fails.
    setPendingControlBytes(pendingControlBytes_ + job.encodedSize);
    controlJobs_.push_back(std::move(job));
  }
  pump();
}

// Starts the next job only when none is current, so calling it at any time on the queue is
// harmless. Priority is decided between jobs: a control job waits for the current video job to
// finish, but goes ahead of the video still waiting.
void CompanionSecureOutboundChannel::pump() {
  if (closed_ || currentJob_ || !key_) return;
  auto& source = !controlJobs_.empty() ? controlJobs_ : videoJobs_;
  if (source.empty()) return;
  currentJob_ = std::move(source.front());
  source.pop_front();
  currentMessageIndex_ = 0;
  currentJobIsStale_ = false;
  sendCurrentMessage(currentJob_->id);
}

// Sends one message of the current job and returns; handleSendCompletion advances the index and
// calls it again. The job finishes once the index passes its last message, or early if it went
// stale.
void CompanionSecureOutboundChannel::sendCurrentMessage(const base::Uuid& jobID) {
  if (!currentJobIs(jobID)) return;
  if (currentJobIsStale_ || currentMessageIndex_ >= currentJob_->messages.size() || !key_) {
    finishJob(jobID);
    return;
  }
  const std::optional<std::int64_t> tracedFrame = tracedVideoFrame();
  if (tracedFrame) base::FrameTrace::mark(*tracedFrame, base::FrameStep::sealing);
  auto unit = sealCurrentMessage();
  if (!unit) {
    fail(unit.error());
    return;
  }
  if (tracedFrame) base::FrameTrace::mark(*tracedFrame, base::FrameStep::sealed);
  // The sealed unit is the copy that lives on; the count keeps the job's
  // bytes until it finishes.
  if (currentMessageIndex_ < currentJob_->encoded.size()) currentJob_->encoded[currentMessageIndex_] = {};
  // The number is spent once the unit is handed over, not when it is sent.
  ++nextSequence_;
  // The callback holds its own share of the gate, so the job can be completed even when the
  // channel no longer exists.
  auto gate = currentJob_->completionGate;
  sendOperation_(std::move(*unit), [weak = weak_from_this(), &queue = queue_, jobID,
                                    gate, tracedFrame](std::optional<std::string> error) mutable {
    if (tracedFrame) base::FrameTrace::mark(*tracedFrame, base::FrameStep::written);
    // The callback changes no channel state itself. It passes the result to the queue, where the
    // job ID is checked again, since the job may have ended by then.
    auto self = weak.lock();
    if (!self) {
      if (gate) gate->complete();
      return;
    }
    // Holding the channel while posting keeps its queue alive for the post.
    queue.post([weak, jobID, gate, error = std::move(error)]() mutable {
      if (auto channel = weak.lock()) {
        channel->handleSendCompletion(jobID, std::move(error));
      } else if (gate) {
        gate->complete();  // released meanwhile
      }
    });
  });
}

// Reads the current job and message without checks, so it may be called only after
// sendCurrentMessage has verified both. A video format message has no frame and gives none.
std::optional<std::int64_t> CompanionSecureOutboundChannel::tracedVideoFrame() const {
  if (!base::FrameTrace::enabled() || !currentJob_->isVideo) return std::nullopt;
  const CompanionH264Frame* frame = currentJob_->messages[currentMessageIndex_].videoFramePayload();
  if (!frame) return std::nullopt;
  return frame->presentationTimeValue;
}

// Uses nextSequence_ without advancing it; the caller does that after success. In binary mode only
// frames take the binary form, so a video format still goes as JSON.
base::Expected<base::Bytes, std::string> CompanionSecureOutboundChannel::sealCurrentMessage() const {
  const CompanionSecureMessage& message = currentJob_->messages[currentMessageIndex_];
  if (currentJob_->isVideo && binaryVideoFramesEnabled_) {
    if (const CompanionH264Frame* frame = message.videoFramePayload()) {
      auto unit = CompanionSecureFrameCodec::sealBinaryVideoFrameUnit(*key_, nextSequence_, *frame);
      if (!unit) return base::unexpected(unit.error().errorDescription());
      return std::move(*unit);
    }
  }
  EncodedMessage encodedNow;
  const EncodedMessage* encoded = nullptr;
  // Control messages use the form stored at enqueue. Video jobs have no stored entries, so their
  // JSON is made now and owned by encodedNow, which must outlive the pointer to it.
  if (currentMessageIndex_ < currentJob_->encoded.size()) {
    encoded = &currentJob_->encoded[currentMessageIndex_];
  } else {
    auto fresh = encodeForSealing(message);
    if (!fresh) return base::unexpected(std::move(fresh).error());
    encodedNow = std::move(*fresh);
    encoded = &encodedNow;
  }
  // The dereference relies on splicesFileRecord being set only when splicedResponseOf found a
  // response in this same message.
  auto unit = encoded->splicesFileRecord
                  ? CompanionSecureFrameCodec::sealJsonUnitWithBase64(*key_, nextSequence_, encoded->head,
                                                                      *splicedResponseOf(message)->payload, encoded->tail)
                  : CompanionSecureFrameCodec::sealUnit(*key_, nextSequence_,
                                                        CompanionSecureFrameCodec::kJsonMessageFlags,
                                                        base::asBytes(encoded->head));
  if (!unit) return base::unexpected(unit.error().errorDescription());
  return std::move(*unit);
}

void CompanionSecureOutboundChannel::handleSendCompletion(const base::Uuid& jobID, std::optional<std::string> error) {
  if (!currentJobIs(jobID)) return;  // closed or failed meanwhile
  // A send error closes the channel even if the job has gone stale, so this test comes before the
  // stale one.
  if (error) {
    fail(*error);
    return;
  }
  if (currentJobIsStale_) {
    finishJob(jobID);
    return;
  }
  ++currentMessageIndex_;
  sendCurrentMessage(jobID);
}

void CompanionSecureOutboundChannel::finishJob(const base::Uuid& jobID) {
  if (!currentJobIs(jobID)) return;
  // jobID may refer to the ID inside currentJob_, as it does when pump passes it, so it is not
  // read after this move.
  Job finished = std::move(*currentJob_);
  currentJob_.reset();
  // A chunk's record lives on in its sealed unit; its buffer serves the next.
  for (auto& message : finished.messages) {
    if (!splicedResponseOf(message)) continue;
    if (auto response = std::move(message).takePayloadOf<Kind::fileResponse>(); response && response->payload) {
      base::LargeBufferPool::shared().giveBack(std::move(*response->payload));
    }
  }
  if (!finished.isVideo) {
    // Bytes are released before pump runs. The min stops the unsigned count from wrapping below
    // zero.
    setPendingControlBytes(pendingControlBytes_ - std::min(pendingControlBytes_, finished.encodedSize));
  }
  currentMessageIndex_ = 0;
  currentJobIsStale_ = false;
  // The next job's first unit is handed over before this job completes.
  pump();
  // The job is held locally, so its completion still runs if pump failed and closed the channel.
  completeGate(finished);
}

void CompanionSecureOutboundChannel::discardOnQueue() {
  // The list is emptied before any completion runs, so a completion sees the queue already without
  // these jobs.
  auto waiting = std::move(videoJobs_);
  videoJobs_.clear();
  for (const auto& job : waiting) completeGate(job);
  if (currentJob_ && currentJob_->isVideo) {
    // A unit already handed over cannot be recalled, so the job stays current until its send ends.
    // If only the format had gone out, the frame is then skipped. The caller is told now, and the
    // gate ignores the later completion.
    currentJobIsStale_ = true;
    completeGate(*currentJob_);
  }
}

// Completes, in order, the current job, waiting control, waiting video and the rejected job. All
// state is cleared before the first completion runs, so a completion finds the channel closed and
// empty.
void CompanionSecureOutboundChannel::closeOnQueue(std::optional<Job> rejected) {
  if (closed_) {
    if (rejected) completeGate(*rejected);
    return;
  }
  closed_ = true;
  std::vector<Job> collected;
  collected.reserve((currentJob_ ? 1 : 0) + controlJobs_.size() + videoJobs_.size() + (rejected ? 1 : 0));
  if (currentJob_) collected.push_back(std::move(*currentJob_));
  for (auto& job : controlJobs_) collected.push_back(std::move(job));
  for (auto& job : videoJobs_) collected.push_back(std::move(job));
  if (rejected) collected.push_back(std::move(*rejected));
  currentJob_.reset();
  currentMessageIndex_ = 0;
  currentJobIsStale_ = false;
  controlJobs_.clear();
  videoJobs_.clear();
  setPendingControlBytes(0);
  for (const auto& job : collected) completeGate(job);
}

// The handler hears of a failure only if it is what closed the channel, so at most once and not
// after a plain close. It runs after the completions of the dropped jobs.
void CompanionSecureOutboundChannel::fail(const std::string& text, std::optional<Job> rejected) {
  if (closed_) {
    if (rejected) completeGate(*rejected);
    return;
  }
  closeOnQueue(std::move(rejected));
  if (failureHandler_) failureHandler_(text);
}

}  // namespace tandrel::protocol
