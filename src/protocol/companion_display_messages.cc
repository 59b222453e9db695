#include "protocol/companion_display_messages.h"

namespace tandrel::base {

using protocol::CompanionDisplayCatalog;
using protocol::CompanionDisplayCatalogRequest;
using protocol::CompanionDisplayDescriptor;
using protocol::CompanionDisplaySelection;
using protocol::CompanionFocusedWindow;
using protocol::CompanionRequestID;

CompanionDisplayCatalogRequest JsonCodec<CompanionDisplayCatalogRequest>::read(const Json& value) {
  ObjectReader reader(value, "a display catalog request object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .focusedWindowOnly = reader.optional<bool>("focusedWindowOnly"),
  };
}

Json JsonCodec<CompanionDisplayCatalogRequest>::write(const CompanionDisplayCatalogRequest& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .setOptional("focusedWindowOnly", value.focusedWindowOnly)
      .take();
}

CompanionDisplayDescriptor JsonCodec<CompanionDisplayDescriptor>::read(const Json& value) {
  ObjectReader reader(value, "a display descriptor object");
  return {
      .id = reader.required<std::uint32_t>("id"),
      .name = reader.required<std::string>("name"),
      .width = reader.required<std::int64_t>("width"),
      .height = reader.required<std::int64_t>("height"),
      .isMain = reader.required<bool>("isMain"),
      .originX = reader.required<double>("originX"),
      .originY = reader.required<double>("originY"),
  };
}

Json JsonCodec<CompanionDisplayDescriptor>::write(const CompanionDisplayDescriptor& value) {
  return ObjectWriter()
      .set("id", value.id)
      .set("name", value.name)
      .set("width", value.width)
      .set("height", value.height)
      .set("isMain", value.isMain)
      .set("originX", value.originX)
      .set("originY", value.originY)
      .take();
}

CompanionFocusedWindow JsonCodec<CompanionFocusedWindow>::read(const Json& value) {
  ObjectReader reader(value, "a focused window object");
  return {
      .x = reader.required<double>("x"),
      .y = reader.required<double>("y"),
      .width = reader.required<double>("width"),
      .height = reader.required<double>("height"),
  };
}

Json JsonCodec<CompanionFocusedWindow>::write(const CompanionFocusedWindow& value) {
  return ObjectWriter()
      .set("x", value.x)
      .set("y", value.y)
      .set("width", value.width)
      .set("height", value.height)
      .take();
}

CompanionDisplayCatalog JsonCodec<CompanionDisplayCatalog>::read(const Json& value) {
  ObjectReader reader(value, "a display catalog object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .displays = reader.required<std::vector<CompanionDisplayDescriptor>>("displays"),
      .selectedDisplayID = reader.optional<std::uint32_t>("selectedDisplayID"),
      .focusedWindow = reader.optional<CompanionFocusedWindow>("focusedWindow"),
  };
}

Json JsonCodec<CompanionDisplayCatalog>::write(const CompanionDisplayCatalog& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("displays", value.displays)
      .setOptional("selectedDisplayID", value.selectedDisplayID)
      .setOptional("focusedWindow", value.focusedWindow)
      .take();
}

CompanionDisplaySelection JsonCodec<CompanionDisplaySelection>::read(const Json& value) {
  ObjectReader reader(value, "a display selection object");
  return {
      .requestID = reader.required<CompanionRequestID>("requestID"),
      .displayID = reader.required<std::uint32_t>("displayID"),
  };
}

Json JsonCodec<CompanionDisplaySelection>::write(const CompanionDisplaySelection& value) {
  return ObjectWriter()
      .set("requestID", value.requestID)
      .set("displayID", value.displayID)
      .take();
}

}  // namespace tandrel::base
