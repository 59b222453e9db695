#include "protocol/companion_input_messages.h"

#include "protocol/record_fields.h"

namespace tandrel::base {

using namespace protocol;
using namespace protocol::record_fields;

namespace {

using Event = CompanionInputEvent;
constexpr auto kInputEvent = recordFields<Event>(
    "an input event object", required("requestID", &Event::requestID), required("kind", &Event::kind),
    optional("x", &Event::x), optional("y", &Event::y), optional("deltaX", &Event::deltaX),
    optional("deltaY", &Event::deltaY), optional("button", &Event::button),
    optional("isDown", &Event::isDown), optional("keyCode", &Event::keyCode),
    optional("modifiers", &Event::modifiers), optional("text", &Event::text),
    optional("character", &Event::character));

using Ack = CompanionCommandAcknowledgement;
constexpr auto kAcknowledgement =
    recordFields<Ack>("an acknowledgement object", required("requestID", &Ack::requestID),
                      optional("errorMessage", &Ack::errorMessage));

}  // namespace

Event JsonCodec<Event>::read(const Json& value) { return kInputEvent.read(value); }
Json JsonCodec<Event>::write(const Event& value) { return kInputEvent.write(value); }
Ack JsonCodec<Ack>::read(const Json& value) { return kAcknowledgement.read(value); }
Json JsonCodec<Ack>::write(const Ack& value) { return kAcknowledgement.write(value); }

}  // namespace tandrel::base
