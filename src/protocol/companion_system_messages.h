/*
 * Defines the records for system actions, the curtain and the lock state, along with their JSON
 * codecs. The action enum is written through a name table, while the three structs have read and
 * write functions whose field tables sit in the source file.
 */
#pragma once

// Commands that act on the whole computer (system actions, curtain) and the
// lock-state report.

#include <array>

#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

// A new case also has to be added to the list and the name table below; neither is derived from
// the enum, so a forgotten entry still compiles.
enum class CompanionSystemAction { lock, logout, sleep, disconnect };

// Every case in declaration order.
inline constexpr std::array<CompanionSystemAction, 4> kAllCompanionSystemActions = {
    CompanionSystemAction::lock, CompanionSystemAction::logout, CompanionSystemAction::sleep,
    CompanionSystemAction::disconnect};

// These texts are what the peer sees, so changing one changes the protocol, while renaming an
// enumerator does not.
inline constexpr std::array<base::EnumName<CompanionSystemAction>, 4> kCompanionSystemActionNames = {{
    {CompanionSystemAction::lock, "lock"},
    {CompanionSystemAction::logout, "logout"},
    {CompanionSystemAction::sleep, "sleep"},
    {CompanionSystemAction::disconnect, "disconnect"},
}};

struct CompanionSystemCommand {
  CompanionRequestID requestID;
  // The default only serves objects built in code; a received command has to name its action.
  CompanionSystemAction action = CompanionSystemAction::lock;

  bool operator==(const CompanionSystemCommand&) const = default;
};

// `enabled` has no default on the wire: a command without it is undecodable.
struct CompanionCurtainCommand {
  CompanionRequestID requestID;
  bool enabled = false;

  bool operator==(const CompanionCurtainCommand&) const = default;
};

// Carries no requestID, unlike the two commands, so it cannot be matched to a request.
struct CompanionSessionLockUpdate {
  bool isLocked = false;

  bool operator==(const CompanionSessionLockUpdate&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionSystemAction>
    : EnumJsonCodec<tandrel::protocol::CompanionSystemAction,
                    tandrel::protocol::kCompanionSystemActionNames> {};

// This specialization has to be visible before code uses the codec for this type, which is why it
// stands in the header.
template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionSystemCommand> {
  static protocol::CompanionSystemCommand read(const Json& value);
  static Json write(const protocol::CompanionSystemCommand& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionCurtainCommand> {
  static protocol::CompanionCurtainCommand read(const Json& value);
  static Json write(const protocol::CompanionCurtainCommand& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionSessionLockUpdate> {
  static protocol::CompanionSessionLockUpdate read(const Json& value);
  static Json write(const protocol::CompanionSessionLockUpdate& value);
};
