#pragma once

#include <cstdint>
#include <string>

#include "protocol/companion_system_messages.h"

namespace tandrel::runtime {

// Why lock, log out or sleep did not happen; the description is the text
// of the device's acknowledgement.
struct CompanionSystemCommandError {
  enum class Kind : std::uint8_t {
    unavailable,  // the action could not be started; `reason` says why
    failed,       // the system refused it with `status`
  };

  Kind kind = Kind::unavailable;
  protocol::CompanionSystemAction action = protocol::CompanionSystemAction::lock;
  std::string reason;
  std::int32_t status = 0;

  static CompanionSystemCommandError unavailable(protocol::CompanionSystemAction action, std::string reason) {
    return {Kind::unavailable, action, std::move(reason), 0};
  }
  static CompanionSystemCommandError failed(protocol::CompanionSystemAction action, std::int32_t status) {
    return {Kind::failed, action, {}, status};
  }

  std::string errorDescription() const;
  bool operator==(const CompanionSystemCommandError&) const = default;
};

}  // namespace tandrel::runtime
