#pragma once

// The companion's self-introduction: the first unit written on every admitted
// connection, before anything is read.
//
// Unlike every other message it keeps its keys in declared order and escapes
// "/" as "\/"; readers must not rely on key order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "protocol/companion_capability.h"

namespace tandrel::protocol {

// Why the hello could not be framed.
struct CompanionProtocolError {
  enum class Kind : std::uint8_t {
    frameTooLarge,   // the JSON is 2^32 bytes or longer
    encodingFailed,  // a text is not UTF-8; `detail` says which
  };

  static CompanionProtocolError frameTooLarge() { return {Kind::frameTooLarge, {}}; }
  static CompanionProtocolError encodingFailed(std::string detail) { return {Kind::encodingFailed, std::move(detail)}; }

  bool operator==(const CompanionProtocolError&) const = default;

  Kind kind = Kind::frameTooLarge;
  std::string detail;
};

struct CompanionHello {
  static constexpr std::int64_t kVersion = 2;
  static constexpr std::string_view kVncFallbackNotice =
      "VNC remains the fallback for the Login Window, restarts, and missing permissions.";
  // The unit length is a 32-bit count; the usual unit limit does not apply.
  static constexpr std::uint64_t kMaximumJsonLength = 0xFFFF'FFFF;

  CompanionHello() = default;
  // Splits `allCapabilities` into the base list and the extension names
  // (absent when there are none), keeping their order.
  CompanionHello(std::string machineName, std::string identityFingerprint,
                 const std::vector<CompanionCapability>& allCapabilities, bool vncFallbackAvailable,
                 std::optional<std::string> hardwareModel = std::nullopt);

  // Fields in declared order, which is also the written key order.
  std::int64_t version = kVersion;
  std::string machineName;
  std::string identityFingerprint;
  std::vector<CompanionCapability> capabilities;
  std::optional<std::vector<std::string>> capabilityExtensions;
  bool vncFallbackAvailable = false;
  std::string vncFallbackNotice{kVncFallbackNotice};
  std::optional<std::string> hardwareModel;

  // Compact JSON in declared key order with "/" escaped.
  base::Expected<std::string, base::JsonError> encode() const;
  // Reads any key order; capabilityExtensions and hardwareModel may be missing.
  static base::Expected<CompanionHello, base::JsonError> decode(std::string_view json);

  // One length-prefixed unit: the JSON's length as 4 bytes big-endian, then
  // the JSON.
  base::Expected<base::Bytes, CompanionProtocolError> encodedFrame() const;

  bool operator==(const CompanionHello&) const = default;
};

namespace hello_detail {
// Prefixes `json` with its length, refusing lengths above `maximumLength`.
base::Expected<base::Bytes, CompanionProtocolError> frame(std::string_view json, std::uint64_t maximumLength);
}  // namespace hello_detail

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionHello> {
  static protocol::CompanionHello read(const Json& value);
};
