#pragma once

// Payload records of "fileCommand" and "fileResponse". The payloads are the
// file server's JSON as opaque bytes; nothing here parses them.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

// One transfer step.
enum class CompanionFileOperation : std::uint8_t {
  prepare,
  sendChunk,
  receiveChunk,
  complete,
  suspend,
  cancel,
};

inline constexpr std::array<base::EnumName<CompanionFileOperation>, 6> kCompanionFileOperationNames{{
    {CompanionFileOperation::prepare, "prepare"},
    {CompanionFileOperation::sendChunk, "sendChunk"},
    {CompanionFileOperation::receiveChunk, "receiveChunk"},
    {CompanionFileOperation::complete, "complete"},
    {CompanionFileOperation::suspend, "suspend"},
    {CompanionFileOperation::cancel, "cancel"},
}};

struct CompanionFileCommand {
  CompanionRequestID requestID{};
  CompanionFileOperation operation = CompanionFileOperation::prepare;
  base::Bytes payload{};  // UTF-8 JSON of the operation's request record

  bool operator==(const CompanionFileCommand&) const = default;
};

// The companion fills exactly one: payload (success) or errorMessage (failure).
struct CompanionFileResponse {
  CompanionRequestID requestID{};
  std::optional<base::Bytes> payload{};  // JSON of the operation's reply record
  std::optional<std::string> errorMessage{};

  bool operator==(const CompanionFileResponse&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileOperation>
    : EnumJsonCodec<tandrel::protocol::CompanionFileOperation,
                    tandrel::protocol::kCompanionFileOperationNames> {};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileCommand> {
  static protocol::CompanionFileCommand read(const Json& value);
  static Json write(const protocol::CompanionFileCommand& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFileResponse> {
  static protocol::CompanionFileResponse read(const Json& value);
  static Json write(const protocol::CompanionFileResponse& value);
};
