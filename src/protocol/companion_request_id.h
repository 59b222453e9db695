#pragma once

#include "base/json.h"
#include "base/uuid.h"

namespace tandrel::protocol {

// Identifies a request and the reply or acknowledgement that answers it.
// On the wire: {"rawValue": "<UUID>"}.
struct CompanionRequestID {
  base::Uuid rawValue;

  static CompanionRequestID random() { return {base::Uuid::random()}; }
  auto operator<=>(const CompanionRequestID&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionRequestID> {
  static protocol::CompanionRequestID read(const Json& value) {
    ObjectReader reader(value, "a request ID object");
    return {reader.required<Uuid>("rawValue")};
  }
  static Json write(const protocol::CompanionRequestID& value) {
    return ObjectWriter().set("rawValue", value.rawValue).take();
  }
};
