/*
 * Wraps another encoder backend and times its encode calls. makeSession() passes the request on
 * and puts the session that comes back inside a timing one, which forwards each call. The sessions
 * all add to one list in the backend, guarded by its mutex, in the order their calls finish.
 * Sessions and the pending makeSession() completion refer to the backend by plain reference or
 * pointer, so it must outlive them.
 */
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "capture/h264_encoder_backend.h"

namespace tandrel::testing {

// Times each encode call (milliseconds) of the sessions it makes, for
// benchmarks, and keeps when each began and ended on the steady clock (that
// of the capture's presentation times).
class TimingEncoderBackend final : public capture::H264EncoderBackend {
 public:
  explicit TimingEncoderBackend(std::shared_ptr<capture::H264EncoderBackend> inner)
      : inner_(std::move(inner)) {}

  void makeSession(const capture::H264EncoderConfiguration& configuration, bool lowLatency,
                   capture::H264OutputCallback output, SessionCompletion completion) override {
    // The output callback goes to the inner backend untouched, so output delivered after
    // encodeFrame() has returned is not part of the measured time.
    inner_->makeSession(configuration, lowLatency, std::move(output),
                        [this, completion = std::move(completion)](SessionResult result) {
                          if (!result) {
                            completion(std::move(result));
                            return;
                          }
                          // The wrapper takes over the inner session, so the caller owns both
                          // through one pointer.
                          completion(std::unique_ptr<capture::H264CompressionSession>(
                              std::make_unique<Session>(*this, std::move(result).value())));
                        });
  }

  struct Call {
    std::chrono::nanoseconds presentationTime{};  // zero when the frame had none
    std::chrono::steady_clock::time_point began, ended;
  };

  // Durations keep their fraction: a call of 2,500,000 ns comes back as 2.5. The result is a copy,
  // so encoding can go on while the caller reads it.
  std::vector<double> calls() {
    std::lock_guard lock(mutex_);
    std::vector<double> milliseconds;
    milliseconds.reserve(calls_.size());
    for (const Call& call : calls_) {
      milliseconds.push_back(std::chrono::duration<double, std::milli>(call.ended - call.began).count());
    }
    return milliseconds;
  }
  std::vector<Call> timedCalls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  class Session final : public capture::H264CompressionSession {
   public:
    Session(TimingEncoderBackend& owner, std::unique_ptr<capture::H264CompressionSession> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    EncodeCall encodeFrame(const capture::PixelBuffer& image, const capture::MediaTime& time,
                           const capture::MediaTime& duration, bool force,
                           std::uint64_t token) override {
      // Braced initialisers run left to right, so the presentation time is converted before the
      // clock is read and does not count towards the call.
      Call timed{time.nanoseconds().value_or(std::chrono::nanoseconds::zero()), std::chrono::steady_clock::now(), {}};
      EncodeCall call = inner_->encodeFrame(image, time, duration, force, token);
      timed.ended = std::chrono::steady_clock::now();
      // Locked only after the end time is taken. Waiting for the mutex is then not measured, and
      // sessions on different threads do not hold up each other's encoding.
      std::lock_guard lock(owner_.mutex_);
      owner_.calls_.push_back(timed);
      return call;
    }
    std::int32_t reconfigure(const capture::H264EncoderConfiguration& configuration) override {
      return inner_->reconfigure(configuration);
    }
    void invalidate(std::function<void()> finished) override {
      inner_->invalidate(std::move(finished));
    }

   private:
    TimingEncoderBackend& owner_;
    std::unique_ptr<capture::H264CompressionSession> inner_;
  };

  std::shared_ptr<capture::H264EncoderBackend> inner_;
  std::mutex mutex_;
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace tandrel::testing
