/*
 * Maps the wake relay's allowlist, request and response to and from JSON through field tables. The
 * allowlist nests target records, so their codec takes part whenever a list is read or written.
 */
#include "protocol/companion_wake_relay_messages.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using Target = protocol::CompanionWakeRelayTargetAuthorization;
// A target without one of these four keys does not decode, so no entry can stand for "any port" by
// leaving the port out.
constexpr auto kTarget = recordFields<Target>(
    "a wake target object", required("targetMachineID", &Target::targetMachineID),
    required("macAddress", &Target::macAddress),
    required("destinationIPv4Address", &Target::destinationIPv4Address),
    required("port", &Target::port));

using Allowlist = protocol::CompanionWakeRelayAllowlistCommand;
constexpr auto kAllowlist =
    recordFields<Allowlist>("a wake allowlist object", required("requestID", &Allowlist::requestID),
                            required("targets", &Allowlist::targets));

using Request = protocol::CompanionWakeRelayRequest;
// Repeats the four target keys flat beside requestID instead of nesting a target. Keep them in
// step with the table above, since a request is matched against an allowlist entry field by field.
constexpr auto kRequest = recordFields<Request>(
    "a wake request object", required("requestID", &Request::requestID),
    required("targetMachineID", &Request::targetMachineID),
    required("macAddress", &Request::macAddress),
    required("destinationIPv4Address", &Request::destinationIPv4Address),
    required("port", &Request::port));

using Response = protocol::CompanionWakeRelayResponse;
// The table does not tie the two optional keys to acceptedByRelaySocket; the code that builds the
// response decides which one is filled.
constexpr auto kResponse = recordFields<Response>(
    "a wake response object", required("requestID", &Response::requestID),
    required("targetMachineID", &Response::targetMachineID),
    required("acceptedByRelaySocket", &Response::acceptedByRelaySocket),
    optional("byteCount", &Response::byteCount),
    optional("errorMessage", &Response::errorMessage));

TANDREL_JSON_RECORD_CODEC(Target, kTarget)
TANDREL_JSON_RECORD_CODEC(Allowlist, kAllowlist)
TANDREL_JSON_RECORD_CODEC(Request, kRequest)
TANDREL_JSON_RECORD_CODEC(Response, kResponse)

}  // namespace tandrel::base
