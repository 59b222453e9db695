#include "protocol/companion_input_messages.h"

namespace tandrel::base {

using namespace protocol;

CompanionInputEvent JsonCodec<CompanionInputEvent>::read(const Json& value) {
  ObjectReader reader(value, "an input event object");
  CompanionInputEvent out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.kind = reader.required<CompanionInputKind>("kind");
  out.x = reader.optional<double>("x");
  out.y = reader.optional<double>("y");
  out.deltaX = reader.optional<double>("deltaX");
  out.deltaY = reader.optional<double>("deltaY");
  out.button = reader.optional<CompanionPointerButton>("button");
  out.isDown = reader.optional<bool>("isDown");
  out.keyCode = reader.optional<std::uint16_t>("keyCode");
  out.modifiers = reader.optional<std::uint64_t>("modifiers");
  out.text = reader.optional<std::string>("text");
  out.character = reader.optional<std::string>("character");
  return out;
}

Json JsonCodec<CompanionInputEvent>::write(const CompanionInputEvent& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("kind", value.kind)
      .setOptional("x", value.x)
      .setOptional("y", value.y)
      .setOptional("deltaX", value.deltaX)
      .setOptional("deltaY", value.deltaY)
      .setOptional("button", value.button)
      .setOptional("isDown", value.isDown)
      .setOptional("keyCode", value.keyCode)
      .setOptional("modifiers", value.modifiers)
      .setOptional("text", value.text)
      .setOptional("character", value.character)
      .take();
}

CompanionCommandAcknowledgement JsonCodec<CompanionCommandAcknowledgement>::read(const Json& value) {
  ObjectReader reader(value, "an acknowledgement object");
  CompanionCommandAcknowledgement out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.errorMessage = reader.optional<std::string>("errorMessage");
  return out;
}

Json JsonCodec<CompanionCommandAcknowledgement>::write(const CompanionCommandAcknowledgement& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("errorMessage", value.errorMessage)
      .take();
}

}  // namespace tandrel::base
