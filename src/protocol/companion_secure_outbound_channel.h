#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/crypto.h"
#include "base/executor.h"
#include "base/uuid.h"
#include "protocol/companion_h264_frame.h"
#include "protocol/companion_secure_message.h"
#include "protocol/companion_stream_messages.h"

namespace tandrel::protocol {

// Serialises everything the companion sends on one authenticated connection.
// Jobs (a few messages each) wait in two lists: control jobs always go
// before video jobs, but the job in flight is never interrupted. Each
// message is sealed with the next sequence number and handed to the send
// operation; the next one is sealed only after that operation reported the
// unit processed, so exactly one unit is between the channel and the
// connection. Every job's completion runs exactly once: when its last
// message was sent, when it was discarded as video, or when the channel
// closed or failed.
//
// All state lives on `queue`; the public methods post there and return at
// once. A failure is reported once and never after close(). Shared: the
// owner holds it, posted work holds it weakly (close() holds it strongly).
class CompanionSecureOutboundChannel final : public std::enable_shared_from_this<CompanionSecureOutboundChannel> {
 public:
  using Completion = std::function<void()>;
  // No text when the unit was sent, the error text otherwise; called once,
  // from any thread.
  using SendCompletion = std::function<void(std::optional<std::string> error)>;
  // Writes one whole unit to the connection (through its write queue).
  using SendOperation = std::function<void(base::Bytes unit, SendCompletion completion)>;
  using FailureHandler = std::function<void(const std::string& text)>;

  static constexpr std::size_t kSessionMaximumPendingControlJobs = 256;
  // Room for four download replies and a large image push of a conforming
  // device; the waiting control jobs and the one in flight count, each by
  // its encoded size at enqueue.
  static constexpr std::size_t kSessionMaximumPendingControlBytes = 67'108'864;

  // Holds a job's completion so that whichever of finish, discard, close or
  // failure gets there first runs it, once, outside the lock.
  class CompletionGate {
   public:
    explicit CompletionGate(Completion completion) : completion_(std::move(completion)) {}
    CompletionGate(const CompletionGate&) = delete;
    CompletionGate& operator=(const CompletionGate&) = delete;
    // Runs the completion on the calling thread unless it already ran.
    void complete();

   private:
    std::mutex lock_;
    Completion completion_;  // guarded by lock_
  };

  // A control message's JSON as encoded at enqueue: whole in `head`, or, for
  // a file response carrying a large reply record, the text around that
  // record's Base64, which sealing writes straight into the unit.
  struct EncodedMessage {
    std::string head;
    std::string tail;
    bool splicesFileRecord = false;
    std::size_t size = 0;  // of the whole JSON
  };

  struct Job {
    base::Uuid id;  // fresh per job; tells the job in flight apart
    std::vector<CompanionSecureMessage> messages;
    bool isVideo = false;
    std::shared_ptr<CompletionGate> completionGate;  // none for a control job without completion
    // Control jobs: each message's JSON, encoded at enqueue, and their sum.
    std::vector<EncodedMessage> encoded;
    std::size_t encodedSize = 0;
  };

  // `queue` is the channel's own serial queue; it must outlive the channel.
  // A limit below 1 counts as 1.
  static std::shared_ptr<CompanionSecureOutboundChannel> create(
      base::Executor& queue, SendOperation sendOperation, FailureHandler failureHandler,
      std::size_t maximumPendingControlJobs = kSessionMaximumPendingControlJobs,
      std::size_t maximumPendingControlBytes = kSessionMaximumPendingControlBytes);

  CompanionSecureOutboundChannel(base::Executor& queue, SendOperation sendOperation, FailureHandler failureHandler,
                                 std::size_t maximumPendingControlJobs,
                                 std::size_t maximumPendingControlBytes = kSessionMaximumPendingControlBytes);
  CompanionSecureOutboundChannel(const CompanionSecureOutboundChannel&) = delete;
  CompanionSecureOutboundChannel& operator=(const CompanionSecureOutboundChannel&) = delete;
  // Completes the jobs still held, as close() would, if close() never ran.
  ~CompanionSecureOutboundChannel();

  // Installs the session key, restarts the sequence at 0 and starts sending.
  void activate(const base::crypto::Key32& key);
  // Video frames of video jobs go out in the binary form (flags 0x03).
  void setBinaryVideoFramesEnabled(bool enabled);
  void enqueueControl(CompanionSecureMessage message, Completion completion = {});
  // [videoFormat(format)] when given, then videoFrame(frame).
  void enqueueVideo(std::optional<CompanionH264Format> format, CompanionH264Frame frame, Completion completion);
  void enqueue(Job job, bool isVideo);
  // Drops every waiting video job and cuts the video job in flight short;
  // their completions run at once.
  void discardPendingVideo();
  // Stops, completing every job, without a failure report.
  void close();

  // The failure texts for the configured limits.
  std::string overflowText() const;
  std::string byteOverflowText() const;

  // The encoded bytes of the control jobs held now; readable from any thread.
  std::size_t pendingControlBytes() const { return pendingControlBytesGauge_.load(std::memory_order_relaxed); }

 private:
  void enqueueOnQueue(Job job);
  // Encodes a control job's messages; the error text when one cannot be.
  static std::optional<std::string> encodeControlJob(Job& job);
  void setPendingControlBytes(std::size_t bytes);
  void pump();
  void sendCurrentMessage(const base::Uuid& jobID);
  // The current message's frame when the frame trace is on and it is one.
  std::optional<std::int64_t> tracedVideoFrame() const;
  base::Expected<base::Bytes, std::string> sealCurrentMessage() const;
  void handleSendCompletion(const base::Uuid& jobID, std::optional<std::string> error);
  void finishJob(const base::Uuid& jobID);
  void discardOnQueue();
  // Closes and completes every gate, the `rejected` job's last.
  void closeOnQueue(std::optional<Job> rejected = std::nullopt);
  void fail(const std::string& text, std::optional<Job> rejected = std::nullopt);
  bool currentJobIs(const base::Uuid& jobID) const { return currentJob_ && currentJob_->id == jobID; }

  static void completeGate(const Job& job);

  base::Executor& queue_;  // owned by the session; outlives this
  const SendOperation sendOperation_;
  const FailureHandler failureHandler_;
  const std::size_t maximumPendingControlJobs_;
  const std::size_t maximumPendingControlBytes_;

  // Touched only on queue_.
  std::optional<base::crypto::Key32> key_;
  std::uint64_t nextSequence_ = 0;
  std::deque<Job> controlJobs_;
  std::deque<Job> videoJobs_;  // paced by the video route, not bounded here
  std::optional<Job> currentJob_;
  std::size_t pendingControlBytes_ = 0;  // of controlJobs_ and a control currentJob_
  std::atomic<std::size_t> pendingControlBytesGauge_{0};
  std::size_t currentMessageIndex_ = 0;
  bool currentJobIsStale_ = false;  // discarded in flight: send no more of it
  bool binaryVideoFramesEnabled_ = false;
  bool closed_ = false;  // final
};

}  // namespace tandrel::protocol
