/*
 * Plays an encoder backend from scripts: makeSession decides whether a creation succeeds, fails or
 * is held, and each session asks the backend how to treat every frame. Held creations, outputs and
 * invalidations wait in queues until a test releases them, oldest first. All scripts, queues and
 * counters sit behind the backend's mutex, while callbacks run after it is released, so they may
 * call back into the backend.
 */
#include "fakes/capture/fake_h264_encoder_backend.h"

namespace tandrel::testing {

using capture::H264CompressedSample;
using capture::H264EncoderConfiguration;
using capture::H264OutputCallback;
using capture::H264SessionOutput;

// The bytes are fixed and tiny whatever the size; width and height show only in the format
// description. Key frames differ from others in one data byte and in notSync.
H264CompressedSample makeFakeSample(bool keyFrame, const capture::MediaTime& time,
                                    std::int64_t width, std::int64_t height) {
  H264CompressedSample sample;
  sample.data = base::Bytes{0, 0, 0, 2, keyFrame ? std::uint8_t{0x65} : std::uint8_t{0x41}, 0x88};
  sample.format = capture::H264FormatDescription{
      width, height, std::vector<base::Bytes>{{0x67, 0x64, 0x00, 0x1f}, {0x68, 0xee, 0x3c, 0x80}},
      4};
  sample.notSync = !keyFrame;
  sample.presentationTime = time;
  sample.duration = capture::MediaTime{1, 30, capture::MediaTime::kValid, 0};
  return sample;
}

// Holds a reference to the backend, whose mutex and queues it uses, so the backend must outlive
// its sessions.
class FakeH264EncoderBackend::Session final : public capture::H264CompressionSession {
 public:
  Session(FakeH264EncoderBackend& backend, int index, H264EncoderConfiguration configuration,
          H264OutputCallback output)
      : backend_(backend), index_(index), configuration_(configuration), output_(std::move(output)) {}

  EncodeCall encodeFrame(const capture::PixelBuffer&, const capture::MediaTime& presentationTime,
                         const capture::MediaTime&, bool forceKeyFrame,
                         std::uint64_t token) override {
    Encode behaviour;
    {
      std::lock_guard guard(backend_.mutex_);
      // Every call is recorded, even one that will fail or be dropped. The record keeps the flag
      // as requested, so a session's unforced first frame is recorded as false although it comes
      // out as a key frame.
      backend_.encodes_.push_back({token, forceKeyFrame, presentationTime.value, index_});
      behaviour = backend_.nextEncode();
    }
    // A session's first frame is a key frame even when not forced. The flag is spent whatever the
    // behaviour, so if the first frame is dropped, the second is a key frame only when forced.
    const bool keyFrame = forceKeyFrame || firstFrame_;
    firstFrame_ = false;
    H264SessionOutput value{token, 0, 0,
                            makeFakeSample(keyFrame, presentationTime, configuration_.width(),
                                           configuration_.height())};
    switch (behaviour) {
      case Encode::deliver:
        output_(std::move(value));
        return {};
      case Encode::hang: {
        std::lock_guard guard(backend_.mutex_);
        // The entry gets its own copy of the callback, so emitting it later does not go through
        // the session.
        backend_.heldOutputs_.push_back({output_, std::move(value)});
        return {};
      }
      case Encode::dropInCall:
        // The drop is reported by the return value alone; the output callback is not called for
        // this frame.
        return {0, capture::kH264InfoFrameDropped};
      case Encode::dropInOutput:
        output_(H264SessionOutput{token, 0, capture::kH264InfoFrameDropped, std::nullopt});
        return {};
      case Encode::failInCall:
        return {kFailureStatus, 0};
      case Encode::failInOutput:
        output_(H264SessionOutput{token, kFailureStatus, 0, std::nullopt});
        return {};
      case Encode::notReady:
        // The sample is present but marked unready, unlike the dropped and failed outputs, which
        // carry none.
        value.sample->isDataReady = false;
        output_(std::move(value));
        return {};
    }
    return {};
  }

  std::int32_t reconfigure(const H264EncoderConfiguration& configuration) override {
    // Later frames take the new size. firstFrame_ is left alone, so a reconfigured session does
    // not start with a key frame again.
    configuration_ = configuration;
    return 0;
  }

  void invalidate(std::function<void()> finished) override {
    std::unique_lock guard(backend_.mutex_);
    // Counts requests, so a held invalidation is included before it finishes.
    ++backend_.invalidationCount_;
    if (backend_.holdsInvalidation_) {
      backend_.heldInvalidations_.push_back(std::move(finished));
      return;
    }
    // Unlocked by hand because finished may call back into the backend, and the mutex is not
    // recursive.
    guard.unlock();
    finished();
  }

 private:
  FakeH264EncoderBackend& backend_;
  const int index_;
  H264EncoderConfiguration configuration_;
  const H264OutputCallback output_;
  bool firstFrame_ = true;  // on the engine's queue
};

void FakeH264EncoderBackend::scriptCreation(Creation creation) {
  std::lock_guard guard(mutex_);
  creations_.push_back(creation);
}

void FakeH264EncoderBackend::setRefusesLowLatency(bool refuses) {
  std::lock_guard guard(mutex_);
  refusesLowLatency_ = refuses;
}

void FakeH264EncoderBackend::scriptEncode(Encode behaviour) {
  std::lock_guard guard(mutex_);
  encodeScript_.push_back(behaviour);
}

void FakeH264EncoderBackend::setDefaultEncode(Encode behaviour) {
  std::lock_guard guard(mutex_);
  defaultEncode_ = behaviour;
}

void FakeH264EncoderBackend::setHoldsInvalidation(bool holds) {
  std::lock_guard guard(mutex_);
  holdsInvalidation_ = holds;
}

// The caller must hold mutex_. Scripted entries are used once each, then defaultEncode_ applies.
FakeH264EncoderBackend::Encode FakeH264EncoderBackend::nextEncode() {
  if (encodeScript_.empty()) return defaultEncode_;
  Encode next = encodeScript_.front();
  encodeScript_.pop_front();
  return next;
}

void FakeH264EncoderBackend::makeSession(const H264EncoderConfiguration& configuration,
                                         bool lowLatency, H264OutputCallback output,
                                         SessionCompletion completion) {
  // Stays at succeed when neither the refusal nor the script below replaces it.
  Creation creation;
  {
    std::lock_guard guard(mutex_);
    ++creationAttempts_;
    if (lowLatency) ++lowLatencyAttempts_;
    // The refusal comes before the script and uses up no entry. With refusal on and one scripted
    // failure, a low-latency attempt is refused and the next ordinary attempt gets the scripted
    // failure.
    if (lowLatency && refusesLowLatency_) {
      creation = Creation::fail(capture::H264EncoderError::propertyConfigurationFailed(-12900));
    } else if (!creations_.empty()) {
      creation = creations_.front();
      creations_.pop_front();
    }
    if (creation.kind == Creation::Kind::hold) {
      // The completion is kept with the request and runs only from completeHeldCreation.
      heldCreations_.push_back({configuration, std::move(output), std::move(completion)});
      return;
    }
  }
  // Runs outside the scope above because finishCreation takes the mutex itself.
  completion(finishCreation(configuration, std::move(output), creation));
}

FakeH264EncoderBackend::SessionResult FakeH264EncoderBackend::finishCreation(
    const H264EncoderConfiguration& configuration, H264OutputCallback output,
    const Creation& creation) {
  // Returns before an index is taken, so failures leave no gaps: after one failure and one
  // success, the successful session has index 0.
  if (creation.kind == Creation::Kind::fail) return base::unexpected(creation.error);
  int index;
  {
    std::lock_guard guard(mutex_);
    index = sessionCount_++;
  }
  return std::unique_ptr<capture::H264CompressionSession>(
      std::make_unique<Session>(*this, index, configuration, std::move(output)));
}

bool FakeH264EncoderBackend::completeHeldCreation(Creation creation) {
  std::optional<HeldCreation> held;
  {
    std::lock_guard guard(mutex_);
    if (heldCreations_.empty()) return false;
    // Taken off the queue under the lock, then completed without it, since finishCreation locks
    // again and the completion may call back in. An empty queue gives false and calls nothing.
    held = std::move(heldCreations_.front());
    heldCreations_.pop_front();
  }
  held->completion(finishCreation(held->configuration, std::move(held->output), creation));
  return true;
}

bool FakeH264EncoderBackend::emitHeldOutput() {
  std::optional<HeldOutput> held;
  {
    std::lock_guard guard(mutex_);
    if (heldOutputs_.empty()) return false;
    held = std::move(heldOutputs_.front());
    heldOutputs_.pop_front();
  }
  // Runs on the caller's thread, with the lock already released.
  held->output(std::move(held->value));
  return true;
}

bool FakeH264EncoderBackend::finishHeldInvalidation() {
  std::function<void()> finished;
  {
    std::lock_guard guard(mutex_);
    if (heldInvalidations_.empty()) return false;
    finished = std::move(heldInvalidations_.front());
    heldInvalidations_.pop_front();
  }
  finished();
  return true;
}

// The getters copy their field under the lock, so each value is a snapshot that later calls can
// outdate.
int FakeH264EncoderBackend::creationAttempts() const { return locked(creationAttempts_); }
int FakeH264EncoderBackend::lowLatencyAttempts() const { return locked(lowLatencyAttempts_); }
int FakeH264EncoderBackend::sessionCount() const { return locked(sessionCount_); }
int FakeH264EncoderBackend::invalidationCount() const { return locked(invalidationCount_); }
std::size_t FakeH264EncoderBackend::heldCreationCount() const {
  return locked(heldCreations_).size();
}
std::size_t FakeH264EncoderBackend::heldOutputCount() const { return locked(heldOutputs_).size(); }
std::vector<FakeH264EncoderBackend::EncodeRecord> FakeH264EncoderBackend::encodes() const {
  return locked(encodes_);
}

}  // namespace tandrel::testing
