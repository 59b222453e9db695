/*
 * Converts the two control-channel replies to and from JSON. One field table per reply ties each
 * key to a member, and the codecs made from these tables serve both directions. Decoding hands its
 * error to the caller, while encoding has no way to report one.
 */
#include "app/companion_control_replies.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using StatusReply = app::CompanionControlStatusReply;
// A missing count makes decoding fail; a missing screenRecordingActive leaves the member empty,
// which a reader can tell apart from false.
constexpr auto kStatusReply = recordFields<StatusReply>(
    "a control status reply", required("streamingClientCount", &StatusReply::streamingClientCount),
    optional("screenRecordingActive", &StatusReply::screenRecordingActive));

using CommandReply = app::CompanionCommandReply;
// With every field optional, failure("a", "b") encodes to just the error and message keys.
constexpr auto kCommandReply = recordFields<CommandReply>(
    "a command reply", optional("expiresInSeconds", &CommandReply::expiresInSeconds),
    optional("window", &CommandReply::window), optional("error", &CommandReply::error),
    optional("message", &CommandReply::message), optional("retryAfterSeconds", &CommandReply::retryAfterSeconds));

TANDREL_JSON_RECORD_CODEC(StatusReply, kStatusReply)
TANDREL_JSON_RECORD_CODEC(CommandReply, kCommandReply)

}  // namespace tandrel::base

namespace tandrel::app {
namespace {

// The fallback is still valid JSON: a command reply decodes from it with no fields set, whereas a
// status reply is rejected for its missing count.
template <class T>
std::string encodeOrEmptyObject(const T& value) {
  auto text = base::encodeJson(value);
  return text ? std::move(*text) : std::string("{}");
}

}  // namespace

std::string CompanionControlStatusReply::jsonData() const { return encodeOrEmptyObject(*this); }

base::Expected<CompanionControlStatusReply, base::JsonError> CompanionControlStatusReply::decode(
    std::string_view json) {
  return base::decodeJson<CompanionControlStatusReply>(json);
}

std::string CompanionCommandReply::jsonData() const { return encodeOrEmptyObject(*this); }

base::Expected<CompanionCommandReply, base::JsonError> CompanionCommandReply::decode(std::string_view json) {
  return base::decodeJson<CompanionCommandReply>(json);
}

}  // namespace tandrel::app
