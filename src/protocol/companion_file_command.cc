#include "protocol/companion_file_command.h"

#include "protocol/record_fields.h"

namespace tandrel::base {

using namespace protocol;
using namespace protocol::record_fields;

namespace {

using Command = CompanionFileCommand;
constexpr auto kFileCommand = recordFields<Command>(
    "a file command object", required("requestID", &Command::requestID),
    required("operation", &Command::operation), required("payload", &Command::payload));

using Response = CompanionFileResponse;
constexpr auto kFileResponse = recordFields<Response>(
    "a file response object", required("requestID", &Response::requestID),
    optional("payload", &Response::payload), optional("errorMessage", &Response::errorMessage));

}  // namespace

Command JsonCodec<Command>::read(const Json& value) { return kFileCommand.read(value); }
Json JsonCodec<Command>::write(const Command& value) { return kFileCommand.write(value); }
Response JsonCodec<Response>::read(const Json& value) { return kFileResponse.read(value); }
Json JsonCodec<Response>::write(const Response& value) { return kFileResponse.write(value); }

}  // namespace tandrel::base
