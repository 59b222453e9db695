#include "protocol/companion_wake_relay_messages.h"

#include "protocol/record_fields.h"

namespace tandrel::base {

using namespace protocol;
using namespace protocol::record_fields;

namespace {

using Target = CompanionWakeRelayTargetAuthorization;
constexpr auto kTarget = recordFields<Target>(
    "a wake target object", required("targetMachineID", &Target::targetMachineID),
    required("macAddress", &Target::macAddress),
    required("destinationIPv4Address", &Target::destinationIPv4Address),
    required("port", &Target::port));

using Allowlist = CompanionWakeRelayAllowlistCommand;
constexpr auto kAllowlist =
    recordFields<Allowlist>("a wake allowlist object", required("requestID", &Allowlist::requestID),
                            required("targets", &Allowlist::targets));

using Request = CompanionWakeRelayRequest;
constexpr auto kRequest = recordFields<Request>(
    "a wake request object", required("requestID", &Request::requestID),
    required("targetMachineID", &Request::targetMachineID),
    required("macAddress", &Request::macAddress),
    required("destinationIPv4Address", &Request::destinationIPv4Address),
    required("port", &Request::port));

using Response = CompanionWakeRelayResponse;
constexpr auto kResponse = recordFields<Response>(
    "a wake response object", required("requestID", &Response::requestID),
    required("targetMachineID", &Response::targetMachineID),
    required("acceptedByRelaySocket", &Response::acceptedByRelaySocket),
    optional("byteCount", &Response::byteCount),
    optional("errorMessage", &Response::errorMessage));

}  // namespace

Target JsonCodec<Target>::read(const Json& value) { return kTarget.read(value); }
Json JsonCodec<Target>::write(const Target& value) { return kTarget.write(value); }
Allowlist JsonCodec<Allowlist>::read(const Json& value) { return kAllowlist.read(value); }
Json JsonCodec<Allowlist>::write(const Allowlist& value) { return kAllowlist.write(value); }
Request JsonCodec<Request>::read(const Json& value) { return kRequest.read(value); }
Json JsonCodec<Request>::write(const Request& value) { return kRequest.write(value); }
Response JsonCodec<Response>::read(const Json& value) { return kResponse.read(value); }
Json JsonCodec<Response>::write(const Response& value) { return kResponse.write(value); }

}  // namespace tandrel::base
