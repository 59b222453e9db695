#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "capture/h264_encoder_configuration.h"
#include "capture/h264_encoder_error.h"
#include "capture/media_time.h"
#include "capture/pixel_buffer.h"

namespace tandrel::capture {

// Info flag of an encode call or an output: the encoder dropped the frame.
inline constexpr std::uint32_t kH264InfoFrameDropped = 2;

// What a compression session says about the format of its output.
struct H264FormatDescription {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // None: the parameter-set query failed. An empty entry is a set that could
  // not be read.
  std::optional<std::vector<base::Bytes>> parameterSets;
  std::optional<std::int32_t> nalUnitHeaderLength;  // none: not reported
};

// One compressed sample as a session returns it.
struct H264CompressedSample {
  bool isDataReady = true;
  std::optional<base::Bytes> data;  // none: no data buffer
  std::optional<H264FormatDescription> format;
  // The "not a sync sample" attachment; none when the sample carries no such
  // Boolean (then it is a key frame).
  std::optional<bool> notSync;
  MediaTime presentationTime;
  MediaTime duration;
};

// One output of a session: the frame reference given to encodeFrame (0 when
// none), a status, info flags and the sample when there is one.
struct H264SessionOutput {
  std::uint64_t sourceFrameToken = 0;
  std::int32_t status = 0;
  std::uint32_t infoFlags = 0;
  std::optional<H264CompressedSample> sample;
};

// Called by a session for each output, on a thread of the session's choosing.
using H264OutputCallback = std::function<void(H264SessionOutput)>;

// One compression session. All calls come from its engine's serial queue.
class H264CompressionSession {
 public:
  struct EncodeCall {
    std::int32_t status = 0;
    std::uint32_t infoFlags = 0;
  };

  virtual ~H264CompressionSession() = default;

  // Starts encoding one frame; its output comes through the callback, before
  // or after this returns. `token` comes back as the output's reference.
  virtual EncodeCall encodeFrame(const PixelBuffer& image, const MediaTime& presentationTime,
                                 const MediaTime& duration, bool forceKeyFrame,
                                 std::uint64_t token) = 0;

  // Changes the bitrate and frame rate in place; the size must stay. Some
  // libraries keep their average target and move only the ceiling. Returns 0
  // or the library's status.
  virtual std::int32_t reconfigure(const H264EncoderConfiguration& configuration) = 0;

  // Ends the session; `finished` runs once no output can come any more,
  // possibly much later (a session may hold a frame for a long time).
  virtual void invalidate(std::function<void()> finished) = 0;
};

// Makes compression sessions; one backend serves every engine.
class H264EncoderBackend {
 public:
  using SessionResult =
      base::Expected<std::unique_ptr<H264CompressionSession>, H264EncoderError>;
  using SessionCompletion = std::function<void(SessionResult)>;

  virtual ~H264EncoderBackend() = default;

  // Called on the engine's queue. `completion` runs once, from any thread,
  // possibly late; the failure is sessionCreationFailed or
  // propertyConfigurationFailed. `lowLatency` asks for low-latency rate
  // control, which a backend may refuse.
  virtual void makeSession(const H264EncoderConfiguration& configuration, bool lowLatency,
                           H264OutputCallback output, SessionCompletion completion) = 0;
};

}  // namespace tandrel::capture
