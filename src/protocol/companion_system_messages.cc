/*
 * Maps the system action, curtain and lock-state records to and from JSON, with one field table
 * per record and a macro line that joins it to its codec. No field here is optional.
 */
#include "protocol/companion_system_messages.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using System = protocol::CompanionSystemCommand;
constexpr auto kSystemCommand = recordFields<System>(
    "a system command object", required("requestID", &System::requestID), required("action", &System::action));

using Curtain = protocol::CompanionCurtainCommand;
constexpr auto kCurtainCommand =
    recordFields<Curtain>("a curtain command object", required("requestID", &Curtain::requestID),
                          required("enabled", &Curtain::enabled));

using LockUpdate = protocol::CompanionSessionLockUpdate;
constexpr auto kLockUpdate =
    recordFields<LockUpdate>("a session lock update object", required("isLocked", &LockUpdate::isLocked));

// Each line pairs an alias with its own table; the codecs they serve are declared in the header.
TANDREL_JSON_RECORD_CODEC(System, kSystemCommand)
TANDREL_JSON_RECORD_CODEC(Curtain, kCurtainCommand)
TANDREL_JSON_RECORD_CODEC(LockUpdate, kLockUpdate)

}  // namespace tandrel::base
