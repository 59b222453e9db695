#include "protocol/companion_file_command.h"

namespace tandrel::base {

using namespace protocol;

CompanionFileCommand JsonCodec<CompanionFileCommand>::read(const Json& value) {
  ObjectReader reader(value, "a file command object");
  CompanionFileCommand out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.operation = reader.required<CompanionFileOperation>("operation");
  out.payload = reader.required<Bytes>("payload");
  return out;
}

Json JsonCodec<CompanionFileCommand>::write(const CompanionFileCommand& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("operation", value.operation)
      .set("payload", value.payload)
      .take();
}

CompanionFileResponse JsonCodec<CompanionFileResponse>::read(const Json& value) {
  ObjectReader reader(value, "a file response object");
  CompanionFileResponse out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.payload = reader.optional<Bytes>("payload");
  out.errorMessage = reader.optional<std::string>("errorMessage");
  return out;
}

Json JsonCodec<CompanionFileResponse>::write(const CompanionFileResponse& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("payload", value.payload)
      .setOptional("errorMessage", value.errorMessage)
      .take();
}

}  // namespace tandrel::base
