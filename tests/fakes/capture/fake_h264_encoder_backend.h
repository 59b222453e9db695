#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "capture/h264_encoder_backend.h"

namespace tandrel::testing {

// A scriptable stand-in for a hardware or library encoder, for the cases a
// real one will not produce on demand: hangs, late creations, refusals and
// dropped frames. Thread-safe; outputs run on the thread that triggers them.
class FakeH264EncoderBackend final : public capture::H264EncoderBackend {
 public:
  // What one session creation attempt does.
  struct Creation {
    enum class Kind { succeed, fail, hold };
    Kind kind = Kind::succeed;
    capture::H264EncoderError error = capture::H264EncoderError::sessionCreationFailed(-1);
    static Creation succeed() { return {}; }
    static Creation fail(capture::H264EncoderError error) { return {Kind::fail, error}; }
    static Creation hold() { return {Kind::hold}; }
  };

  // What one encode call does.
  enum class Encode {
    deliver,       // output with a sample at once, inside the call
    hang,          // no output until emitHeldOutput()
    dropInCall,    // the call reports the frame dropped
    dropInOutput,  // an output with the dropped flag and no sample
    failInCall,    // the call fails with kFailureStatus
    failInOutput,  // an output with kFailureStatus
    notReady,      // an output whose sample data is not ready
  };
  static constexpr std::int32_t kFailureStatus = -12911;

  struct EncodeRecord {
    std::uint64_t token;
    bool forceKeyFrame;
    std::int64_t presentationTimeValue;
    int session;  // index in creation order of successful sessions
  };

  // Attempts consume scripted entries in order; with none left they succeed.
  void scriptCreation(Creation creation);
  void setRefusesLowLatency(bool refuses);
  void scriptEncode(Encode behaviour);  // consumed in order, then `deliver`
  void setDefaultEncode(Encode behaviour);
  void setHoldsInvalidation(bool holds);

  // Finishes the oldest held creation as scripted by `creation`.
  bool completeHeldCreation(Creation creation = Creation::succeed());
  // Emits the output of the oldest hung frame of any session.
  bool emitHeldOutput();
  // Finishes the oldest held invalidation.
  bool finishHeldInvalidation();

  int creationAttempts() const;
  int lowLatencyAttempts() const;
  int sessionCount() const;
  int invalidationCount() const;
  std::size_t heldCreationCount() const;
  std::size_t heldOutputCount() const;
  std::vector<EncodeRecord> encodes() const;

  void makeSession(const capture::H264EncoderConfiguration& configuration, bool lowLatency,
                   capture::H264OutputCallback output, SessionCompletion completion) override;

 private:
  class Session;
  struct HeldOutput {
    capture::H264OutputCallback output;
    capture::H264SessionOutput value;
  };
  struct HeldCreation {
    capture::H264EncoderConfiguration configuration;
    capture::H264OutputCallback output;
    SessionCompletion completion;
  };

  SessionResult finishCreation(const capture::H264EncoderConfiguration& configuration,
                               capture::H264OutputCallback output, const Creation& creation);
  Encode nextEncode();
  template <class T>
  T locked(const T& field) const {
    std::lock_guard guard(mutex_);
    return field;
  }

  mutable std::mutex mutex_;
  std::deque<Creation> creations_;
  bool refusesLowLatency_ = false;
  std::deque<Encode> encodeScript_;
  Encode defaultEncode_ = Encode::deliver;
  bool holdsInvalidation_ = false;
  std::deque<HeldCreation> heldCreations_;
  std::deque<HeldOutput> heldOutputs_;
  std::deque<std::function<void()>> heldInvalidations_;
  std::vector<EncodeRecord> encodes_;
  int creationAttempts_ = 0;
  int lowLatencyAttempts_ = 0;
  int sessionCount_ = 0;
  int invalidationCount_ = 0;
};

// A sample as a session would return it for a frame.
capture::H264CompressedSample makeFakeSample(bool keyFrame, const capture::MediaTime& time,
                                             std::int64_t width, std::int64_t height);

}  // namespace tandrel::testing
