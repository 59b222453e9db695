/*
 * Converts input events and acknowledgements to and from JSON through one field table each.
 */
#include "protocol/companion_input_messages.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using Event = protocol::CompanionInputEvent;
// Only requestID and kind are required, so an event that lacks the fields its kind needs still
// fits this table. The enum values kind and button go through the name tables in the header.
constexpr auto kInputEvent = recordFields<Event>(
    "an input event object", required("requestID", &Event::requestID), required("kind", &Event::kind),
    optional("x", &Event::x), optional("y", &Event::y), optional("deltaX", &Event::deltaX),
    optional("deltaY", &Event::deltaY), optional("button", &Event::button),
    optional("isDown", &Event::isDown), optional("keyCode", &Event::keyCode),
    optional("modifiers", &Event::modifiers), optional("text", &Event::text),
    optional("character", &Event::character));

using Ack = protocol::CompanionCommandAcknowledgement;
constexpr auto kAcknowledgement =
    recordFields<Ack>("an acknowledgement object", required("requestID", &Ack::requestID),
                      optional("errorMessage", &Ack::errorMessage));

TANDREL_JSON_RECORD_CODEC(Event, kInputEvent)
TANDREL_JSON_RECORD_CODEC(Ack, kAcknowledgement)

}  // namespace tandrel::base
