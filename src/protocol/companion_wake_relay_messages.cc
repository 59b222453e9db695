#include "protocol/companion_wake_relay_messages.h"

namespace tandrel::base {

using namespace protocol;

CompanionWakeRelayTargetAuthorization JsonCodec<CompanionWakeRelayTargetAuthorization>::read(
    const Json& value) {
  ObjectReader reader(value, "a wake target object");
  CompanionWakeRelayTargetAuthorization out;
  out.targetMachineID = reader.required<Uuid>("targetMachineID");
  out.macAddress = reader.required<std::string>("macAddress");
  out.destinationIPv4Address = reader.required<std::string>("destinationIPv4Address");
  out.port = reader.required<std::uint16_t>("port");
  return out;
}

Json JsonCodec<CompanionWakeRelayTargetAuthorization>::write(
    const CompanionWakeRelayTargetAuthorization& value) {
  return ObjectWriter()
      .set("targetMachineID", value.targetMachineID)
      .set("macAddress", value.macAddress)
      .set("destinationIPv4Address", value.destinationIPv4Address)
      .set("port", value.port)
      .take();
}

CompanionWakeRelayAllowlistCommand JsonCodec<CompanionWakeRelayAllowlistCommand>::read(
    const Json& value) {
  ObjectReader reader(value, "a wake allowlist object");
  CompanionWakeRelayAllowlistCommand out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.targets = reader.required<std::vector<CompanionWakeRelayTargetAuthorization>>("targets");
  return out;
}

Json JsonCodec<CompanionWakeRelayAllowlistCommand>::write(
    const CompanionWakeRelayAllowlistCommand& value) {
  return ObjectWriter().set("requestID", value.requestID).set("targets", value.targets).take();
}

CompanionWakeRelayRequest JsonCodec<CompanionWakeRelayRequest>::read(const Json& value) {
  ObjectReader reader(value, "a wake request object");
  CompanionWakeRelayRequest out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.targetMachineID = reader.required<Uuid>("targetMachineID");
  out.macAddress = reader.required<std::string>("macAddress");
  out.destinationIPv4Address = reader.required<std::string>("destinationIPv4Address");
  out.port = reader.required<std::uint16_t>("port");
  return out;
}

Json JsonCodec<CompanionWakeRelayRequest>::write(const CompanionWakeRelayRequest& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("targetMachineID", value.targetMachineID)
      .set("macAddress", value.macAddress)
      .set("destinationIPv4Address", value.destinationIPv4Address)
      .set("port", value.port)
      .take();
}

CompanionWakeRelayResponse JsonCodec<CompanionWakeRelayResponse>::read(const Json& value) {
  ObjectReader reader(value, "a wake response object");
  CompanionWakeRelayResponse out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.targetMachineID = reader.required<Uuid>("targetMachineID");
  out.acceptedByRelaySocket = reader.required<bool>("acceptedByRelaySocket");
  out.byteCount = reader.optional<std::int64_t>("byteCount");
  out.errorMessage = reader.optional<std::string>("errorMessage");
  return out;
}

Json JsonCodec<CompanionWakeRelayResponse>::write(const CompanionWakeRelayResponse& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("targetMachineID", value.targetMachineID)
      .set("acceptedByRelaySocket", value.acceptedByRelaySocket)
      .setOptional("byteCount", value.byteCount)
      .setOptional("errorMessage", value.errorMessage)
      .take();
}

}  // namespace tandrel::base
