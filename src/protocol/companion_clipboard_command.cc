/*
 * Maps the clipboard command to and from JSON through one field table, in which requestID must be
 * present and text may be missing.
 */
#include "protocol/companion_clipboard_command.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using Command = protocol::CompanionClipboardCommand;
constexpr auto kClipboardCommand =
    recordFields<Command>("a clipboard command object", required("requestID", &Command::requestID),
                          optional("text", &Command::text));

TANDREL_JSON_RECORD_CODEC(Command, kClipboardCommand)

}  // namespace tandrel::base
