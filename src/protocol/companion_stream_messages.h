#pragma once

// Payload records of the messages that start a video stream, steer its
// quality and acknowledge received frames. The frame itself is
// CompanionH264Frame (companion_h264_frame.h).

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

// The highest adaptive tier a device allows, lowest first.
enum class CompanionVideoTierCap : std::uint8_t { constrained, balanced, high };

inline constexpr std::array<base::EnumName<CompanionVideoTierCap>, 3> kCompanionVideoTierCapNames{{
    {CompanionVideoTierCap::constrained, "constrained"},
    {CompanionVideoTierCap::balanced, "balanced"},
    {CompanionVideoTierCap::high, "high"},
}};

// Payload of "startStream". framesPerSecond and bitrate are read as sent;
// the stream controller bounds them.
struct CompanionStreamRequest {
  CompanionRequestID requestID{};
  std::optional<std::uint32_t> displayID{};  // absent: the companion chooses
  std::int64_t framesPerSecond = 0;
  std::int64_t bitrate = 0;  // bits per second
  bool usesServerVideoDefaults = false;  // always written; missing reads false
  std::optional<std::int64_t> maximumWidth{};
  std::optional<std::int64_t> maximumHeight{};
  bool prefersBinaryVideoFrames = false;  // always written; missing reads false
  std::optional<CompanionVideoTierCap> maximumAdaptiveVideoTier{};  // absent counts as high

  bool operator==(const CompanionStreamRequest&) const = default;
};

// The device's latest network measurement, read as sent; the adaptive policy
// sanitizes it before use.
struct CompanionVideoNetworkSample {
  std::uint64_t sampleSequence = 0;
  std::optional<double> roundTripP50Milliseconds{};
  std::optional<double> roundTripP95Milliseconds{};
  std::optional<double> receiveGoodputP50BitsPerSecond{};
  std::optional<double> receiveGoodputP95BitsPerSecond{};
  std::int64_t roundTripSampleCount = 0;
  std::int64_t goodputSampleCount = 0;
  std::uint64_t sampleWindowMilliseconds = 0;

  bool operator==(const CompanionVideoNetworkSample&) const = default;
};

// Payload of "setVideoTierCap".
struct CompanionVideoTierCapCommand {
  CompanionRequestID requestID{};
  CompanionVideoTierCap maximumTier = CompanionVideoTierCap::high;
  std::optional<CompanionVideoNetworkSample> networkSample{};

  bool operator==(const CompanionVideoTierCapCommand&) const = default;
};

// Payload of "videoFrameReceipt": names a frame the device has received.
struct CompanionVideoFrameReceipt {
  std::int64_t presentationTimeValue = 0;

  bool operator==(const CompanionVideoFrameReceipt&) const = default;
};

// Payload of "videoFormat", sent ahead of a key frame when the format changes.
struct CompanionH264Format {
  std::int64_t width = 0;
  std::int64_t height = 0;
  // Raw SPS/PPS NAL units (no start codes, no length prefixes), in encoder
  // order; written even when empty.
  std::vector<base::Bytes> parameterSets{};
  std::int64_t nalUnitHeaderLength = 0;  // width of each AVCC length prefix

  bool operator==(const CompanionH264Format&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionVideoTierCap>
    : EnumJsonCodec<tandrel::protocol::CompanionVideoTierCap,
                    tandrel::protocol::kCompanionVideoTierCapNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionStreamRequest> {
  static protocol::CompanionStreamRequest read(const Json& value);
  static Json write(const protocol::CompanionStreamRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionVideoNetworkSample> {
  static protocol::CompanionVideoNetworkSample read(const Json& value);
  static Json write(const protocol::CompanionVideoNetworkSample& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionVideoTierCapCommand> {
  static protocol::CompanionVideoTierCapCommand read(const Json& value);
  static Json write(const protocol::CompanionVideoTierCapCommand& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionVideoFrameReceipt> {
  static protocol::CompanionVideoFrameReceipt read(const Json& value);
  static Json write(const protocol::CompanionVideoFrameReceipt& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionH264Format> {
  static protocol::CompanionH264Format read(const Json& value);
  static Json write(const protocol::CompanionH264Format& value);
};
