#include "protocol/companion_stream_messages.h"

namespace tandrel::base {

using namespace protocol;

CompanionStreamRequest JsonCodec<CompanionStreamRequest>::read(const Json& value) {
  ObjectReader reader(value, "a stream request object");
  CompanionStreamRequest out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.displayID = reader.optional<std::uint32_t>("displayID");
  out.framesPerSecond = reader.required<std::int64_t>("framesPerSecond");
  out.bitrate = reader.required<std::int64_t>("bitrate");
  out.usesServerVideoDefaults = reader.optionalOr<bool>("usesServerVideoDefaults", false);
  out.maximumWidth = reader.optional<std::int64_t>("maximumWidth");
  out.maximumHeight = reader.optional<std::int64_t>("maximumHeight");
  out.prefersBinaryVideoFrames = reader.optionalOr<bool>("prefersBinaryVideoFrames", false);
  out.maximumAdaptiveVideoTier = reader.optional<CompanionVideoTierCap>("maximumAdaptiveVideoTier");
  return out;
}

Json JsonCodec<CompanionStreamRequest>::write(const CompanionStreamRequest& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("displayID", value.displayID)
      .set("framesPerSecond", value.framesPerSecond)
      .set("bitrate", value.bitrate)
      .set("usesServerVideoDefaults", value.usesServerVideoDefaults)
      .setOptional("maximumWidth", value.maximumWidth)
      .setOptional("maximumHeight", value.maximumHeight)
      .set("prefersBinaryVideoFrames", value.prefersBinaryVideoFrames)
      .setOptional("maximumAdaptiveVideoTier", value.maximumAdaptiveVideoTier)
      .take();
}

CompanionVideoNetworkSample JsonCodec<CompanionVideoNetworkSample>::read(const Json& value) {
  ObjectReader reader(value, "a network sample object");
  CompanionVideoNetworkSample out;
  out.sampleSequence = reader.required<std::uint64_t>("sampleSequence");
  out.roundTripP50Milliseconds = reader.optional<double>("roundTripP50Milliseconds");
  out.roundTripP95Milliseconds = reader.optional<double>("roundTripP95Milliseconds");
  out.receiveGoodputP50BitsPerSecond = reader.optional<double>("receiveGoodputP50BitsPerSecond");
  out.receiveGoodputP95BitsPerSecond = reader.optional<double>("receiveGoodputP95BitsPerSecond");
  out.roundTripSampleCount = reader.required<std::int64_t>("roundTripSampleCount");
  out.goodputSampleCount = reader.required<std::int64_t>("goodputSampleCount");
  out.sampleWindowMilliseconds = reader.required<std::uint64_t>("sampleWindowMilliseconds");
  return out;
}

Json JsonCodec<CompanionVideoNetworkSample>::write(const CompanionVideoNetworkSample& value) {
  return ObjectWriter()
      .set("sampleSequence", value.sampleSequence)
      .setOptional("roundTripP50Milliseconds", value.roundTripP50Milliseconds)
      .setOptional("roundTripP95Milliseconds", value.roundTripP95Milliseconds)
      .setOptional("receiveGoodputP50BitsPerSecond", value.receiveGoodputP50BitsPerSecond)
      .setOptional("receiveGoodputP95BitsPerSecond", value.receiveGoodputP95BitsPerSecond)
      .set("roundTripSampleCount", value.roundTripSampleCount)
      .set("goodputSampleCount", value.goodputSampleCount)
      .set("sampleWindowMilliseconds", value.sampleWindowMilliseconds)
      .take();
}

CompanionVideoTierCapCommand JsonCodec<CompanionVideoTierCapCommand>::read(const Json& value) {
  ObjectReader reader(value, "a tier cap command object");
  CompanionVideoTierCapCommand out;
  out.requestID = reader.required<CompanionRequestID>("requestID");
  out.maximumTier = reader.required<CompanionVideoTierCap>("maximumTier");
  out.networkSample = reader.optional<CompanionVideoNetworkSample>("networkSample");
  return out;
}

Json JsonCodec<CompanionVideoTierCapCommand>::write(const CompanionVideoTierCapCommand& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("maximumTier", value.maximumTier)
      .setOptional("networkSample", value.networkSample)
      .take();
}

CompanionVideoFrameReceipt JsonCodec<CompanionVideoFrameReceipt>::read(const Json& value) {
  ObjectReader reader(value, "a frame receipt object");
  return {reader.required<std::int64_t>("presentationTimeValue")};
}

Json JsonCodec<CompanionVideoFrameReceipt>::write(const CompanionVideoFrameReceipt& value) {
  return ObjectWriter().set("presentationTimeValue", value.presentationTimeValue).take();
}

CompanionH264Format JsonCodec<CompanionH264Format>::read(const Json& value) {
  ObjectReader reader(value, "a video format object");
  CompanionH264Format out;
  out.width = reader.required<std::int64_t>("width");
  out.height = reader.required<std::int64_t>("height");
  out.parameterSets = reader.required<std::vector<Bytes>>("parameterSets");
  out.nalUnitHeaderLength = reader.required<std::int64_t>("nalUnitHeaderLength");
  return out;
}

Json JsonCodec<CompanionH264Format>::write(const CompanionH264Format& value) {
  return ObjectWriter()
      .set("width", value.width)
      .set("height", value.height)
      .set("parameterSets", value.parameterSets)
      .set("nalUnitHeaderLength", value.nalUnitHeaderLength)
      .take();
}

}  // namespace tandrel::base
