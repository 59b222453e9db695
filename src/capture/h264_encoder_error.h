#pragma once

#include <cstdint>
#include <string>

namespace tandrel::capture {

// Status numbers the encoder reports itself. Backends carry their own
// library's codes in the same field.
inline constexpr std::int32_t kH264StatusPropertyRefused = -12900;
inline constexpr std::int32_t kH264StatusParameterError = -12902;
inline constexpr std::int32_t kH264StatusNoSession = -12903;
inline constexpr std::int32_t kH264StatusEmptySample = -12704;

// Why the encoder could not do what was asked. The descriptions are shown to
// users and devices as they are.
struct H264EncoderError {
  enum class Kind : std::uint8_t {
    sessionCreationFailed,
    propertyConfigurationFailed,
    frameEncodingFailed,
    invalidDimensions,
    invalidBitrate,
    invalidFrameRate,
    encoderStalled,
    superseded,
  };

  static H264EncoderError sessionCreationFailed(std::int32_t status) {
    return {Kind::sessionCreationFailed, status};
  }
  static H264EncoderError propertyConfigurationFailed(std::int32_t status) {
    return {Kind::propertyConfigurationFailed, status};
  }
  static H264EncoderError frameEncodingFailed(std::int32_t status) {
    return {Kind::frameEncodingFailed, status};
  }
  static H264EncoderError invalidDimensions() { return {Kind::invalidDimensions}; }
  static H264EncoderError invalidBitrate() { return {Kind::invalidBitrate}; }
  static H264EncoderError invalidFrameRate() { return {Kind::invalidFrameRate}; }
  static H264EncoderError encoderStalled() { return {Kind::encoderStalled}; }
  static H264EncoderError superseded() { return {Kind::superseded}; }

  bool hasStatus() const {
    return kind == Kind::sessionCreationFailed || kind == Kind::propertyConfigurationFailed ||
           kind == Kind::frameEncodingFailed;
  }
  std::string errorDescription() const;

  // The status takes part only for the three cases that carry one.
  bool operator==(const H264EncoderError& other) const {
    return kind == other.kind && (!hasStatus() || status == other.status);
  }

  Kind kind = Kind::superseded;
  std::int32_t status = 0;  // meaningful only when hasStatus()
};

}  // namespace tandrel::capture
