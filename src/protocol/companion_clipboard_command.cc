#include "protocol/companion_clipboard_command.h"

namespace tandrel::base {

using protocol::CompanionClipboardCommand;
using protocol::CompanionRequestID;

CompanionClipboardCommand JsonCodec<CompanionClipboardCommand>::read(const Json& value) {
  ObjectReader reader(value, "a clipboard command object");
  CompanionClipboardCommand out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.text = reader.optional<std::string>("text");
  return out;
}

Json JsonCodec<CompanionClipboardCommand>::write(const CompanionClipboardCommand& value) {
  return ObjectWriter().set("requestID", value.requestID).setOptional("text", value.text).take();
}

}  // namespace tandrel::base
