/*
 * Converts file commands and their responses to and from JSON through one field table each.
 */
#include "protocol/companion_file_command.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using Command = protocol::CompanionFileCommand;
constexpr auto kFileCommand = recordFields<Command>(
    "a file command object", required("requestID", &Command::requestID),
    required("operation", &Command::operation), required("payload", &Command::payload));

using Response = protocol::CompanionFileResponse;
// Both result keys are optional because a reply carries one or the other; the table itself does
// not enforce that exactly one is set.
constexpr auto kFileResponse = recordFields<Response>(
    "a file response object", required("requestID", &Response::requestID),
    optional("payload", &Response::payload), optional("errorMessage", &Response::errorMessage));

TANDREL_JSON_RECORD_CODEC(Command, kFileCommand)
TANDREL_JSON_RECORD_CODEC(Response, kFileResponse)

}  // namespace tandrel::base
