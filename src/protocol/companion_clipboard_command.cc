#include "protocol/companion_clipboard_command.h"

#include "protocol/record_fields.h"

namespace tandrel::base {

using namespace protocol;
using namespace protocol::record_fields;

namespace {

using Command = CompanionClipboardCommand;
constexpr auto kClipboardCommand =
    recordFields<Command>("a clipboard command object", required("requestID", &Command::requestID),
                          optional("text", &Command::text));

}  // namespace

Command JsonCodec<Command>::read(const Json& value) { return kClipboardCommand.read(value); }
Json JsonCodec<Command>::write(const Command& value) { return kClipboardCommand.write(value); }

}  // namespace tandrel::base
