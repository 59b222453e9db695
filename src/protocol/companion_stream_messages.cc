/*
 * Maps the stream payload records to and from JSON by tables instead of handwritten parsing. Each
 * table ties a wire key to a struct member and says how a missing key is treated, and the macro
 * lines at the end pair a table with the codec declared in the header. The tables are constants,
 * so reading and writing share no mutable state.
 */
#include "protocol/companion_stream_messages.h"

#include "base/json_record_fields.h"

namespace tandrel::base {

using namespace record_fields;

using Request = protocol::CompanionStreamRequest;
// The keys are the wire contract: renaming a member is harmless, renaming its text breaks the
// peer. The alias Request stands for another type in companion_wake_relay_messages.cc, so the two
// sources cannot be merged into one translation unit as they are.
constexpr auto kStreamRequest = recordFields<Request>(
    "a stream request object", required("requestID", &Request::requestID),
    optional("displayID", &Request::displayID), required("framesPerSecond", &Request::framesPerSecond),
    required("bitrate", &Request::bitrate),
    falseWhenMissing("usesServerVideoDefaults", &Request::usesServerVideoDefaults),
    optional("maximumWidth", &Request::maximumWidth), optional("maximumHeight", &Request::maximumHeight),
    falseWhenMissing("prefersBinaryVideoFrames", &Request::prefersBinaryVideoFrames),
    optional("maximumAdaptiveVideoTier", &Request::maximumAdaptiveVideoTier));

using Sample = protocol::CompanionVideoNetworkSample;
// The four measured figures may be absent, but both counts must be present, so a device that
// measured nothing still sends its counts.
constexpr auto kNetworkSample = recordFields<Sample>(
    "a network sample object", required("sampleSequence", &Sample::sampleSequence),
    optional("roundTripP50Milliseconds", &Sample::roundTripP50Milliseconds),
    optional("roundTripP95Milliseconds", &Sample::roundTripP95Milliseconds),
    optional("receiveGoodputP50BitsPerSecond", &Sample::receiveGoodputP50BitsPerSecond),
    optional("receiveGoodputP95BitsPerSecond", &Sample::receiveGoodputP95BitsPerSecond),
    required("roundTripSampleCount", &Sample::roundTripSampleCount),
    required("goodputSampleCount", &Sample::goodputSampleCount),
    required("sampleWindowMilliseconds", &Sample::sampleWindowMilliseconds));

using TierCap = protocol::CompanionVideoTierCapCommand;
// The tier travels as its name from the header's table, such as "balanced", not as a number.
constexpr auto kTierCapCommand = recordFields<TierCap>(
    "a tier cap command object", required("requestID", &TierCap::requestID),
    required("maximumTier", &TierCap::maximumTier), optional("networkSample", &TierCap::networkSample));

using Receipt = protocol::CompanionVideoFrameReceipt;
constexpr auto kFrameReceipt = recordFields<Receipt>(
    "a frame receipt object", required("presentationTimeValue", &Receipt::presentationTimeValue));

using Format = protocol::CompanionH264Format;
// An empty parameterSets list is accepted, whereas leaving out the key is not.
constexpr auto kVideoFormat = recordFields<Format>(
    "a video format object", required("width", &Format::width), required("height", &Format::height),
    required("parameterSets", &Format::parameterSets),
    required("nalUnitHeaderLength", &Format::nalUnitHeaderLength));

// A new record needs three things in step: a codec declaration in the header, a table above and a
// line here.
TANDREL_JSON_RECORD_CODEC(Request, kStreamRequest)
TANDREL_JSON_RECORD_CODEC(Sample, kNetworkSample)
TANDREL_JSON_RECORD_CODEC(TierCap, kTierCapCommand)
TANDREL_JSON_RECORD_CODEC(Receipt, kFrameReceipt)
TANDREL_JSON_RECORD_CODEC(Format, kVideoFormat)

}  // namespace tandrel::base
