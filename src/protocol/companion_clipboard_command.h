#pragma once

// Payload record shared by "clipboardSet", "clipboardGet" and
// "clipboardUpdate" (plain text only).

#include <optional>
#include <string>

#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

struct CompanionClipboardCommand {
  // Set/Get: the request; Update: the Get it answers.
  CompanionRequestID requestID{};
  // Set: the text to put (absent counts as empty); Get: not read; Update:
  // the clipboard's text, empty when it holds none, always present.
  std::optional<std::string> text{};

  bool operator==(const CompanionClipboardCommand&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionClipboardCommand> {
  static protocol::CompanionClipboardCommand read(const Json& value);
  static Json write(const protocol::CompanionClipboardCommand& value);
};
