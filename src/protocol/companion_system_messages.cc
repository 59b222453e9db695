#include "protocol/companion_system_messages.h"

namespace tandrel::base {

using protocol::CompanionCurtainCommand;
using protocol::CompanionRequestID;
using protocol::CompanionSessionLockUpdate;
using protocol::CompanionSystemAction;
using protocol::CompanionSystemCommand;

CompanionSystemCommand JsonCodec<CompanionSystemCommand>::read(const Json& value) {
  ObjectReader reader(value, "a system command object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .action = reader.required<CompanionSystemAction>("action"),
  };
}

Json JsonCodec<CompanionSystemCommand>::write(const CompanionSystemCommand& value) {
  return ObjectWriter().set("requestID", value.requestID).set("action", value.action).take();
}

CompanionCurtainCommand JsonCodec<CompanionCurtainCommand>::read(const Json& value) {
  ObjectReader reader(value, "a curtain command object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .enabled = reader.required<bool>("enabled"),
  };
}

Json JsonCodec<CompanionCurtainCommand>::write(const CompanionCurtainCommand& value) {
  return ObjectWriter().set("requestID", value.requestID).set("enabled", value.enabled).take();
}

CompanionSessionLockUpdate JsonCodec<CompanionSessionLockUpdate>::read(const Json& value) {
  ObjectReader reader(value, "a session lock update object");
  return {.isLocked = reader.required<bool>("isLocked")};
}

Json JsonCodec<CompanionSessionLockUpdate>::write(const CompanionSessionLockUpdate& value) {
  return ObjectWriter().set("isLocked", value.isLocked).take();
}

}  // namespace tandrel::base
