#pragma once

// The display catalog: which displays a session can stream, the session's
// current choice, and the frame of the focused window.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "protocol/companion_request_id.h"

namespace tandrel::protocol {

// Asks for the catalog; with focusedWindowOnly true, only for the focused
// window's frame on the session's display.
struct CompanionDisplayCatalogRequest {
  CompanionRequestID requestID;
  std::optional<bool> focusedWindowOnly;

  bool operator==(const CompanionDisplayCatalogRequest&) const = default;
};

// One streamable display. Geometry in points of the global display space.
struct CompanionDisplayDescriptor {
  std::uint32_t id = 0;
  std::string name;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool isMain = false;
  double originX = 0;
  double originY = 0;

  bool operator==(const CompanionDisplayDescriptor&) const = default;
};

// The focused window's part of a display, as fractions of the display's size
// measured from its top-left corner.
struct CompanionFocusedWindow {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  bool operator==(const CompanionFocusedWindow&) const = default;
};

struct CompanionDisplayCatalog {
  CompanionRequestID requestID;
  std::vector<CompanionDisplayDescriptor> displays;  // written even when empty
  std::optional<std::uint32_t> selectedDisplayID;
  std::optional<CompanionFocusedWindow> focusedWindow;

  bool operator==(const CompanionDisplayCatalog&) const = default;
};

struct CompanionDisplaySelection {
  CompanionRequestID requestID;
  std::uint32_t displayID = 0;

  bool operator==(const CompanionDisplaySelection&) const = default;
};

}  // namespace tandrel::protocol

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionDisplayCatalogRequest> {
  static protocol::CompanionDisplayCatalogRequest read(const Json& value);
  static Json write(const protocol::CompanionDisplayCatalogRequest& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionDisplayDescriptor> {
  static protocol::CompanionDisplayDescriptor read(const Json& value);
  static Json write(const protocol::CompanionDisplayDescriptor& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionFocusedWindow> {
  static protocol::CompanionFocusedWindow read(const Json& value);
  static Json write(const protocol::CompanionFocusedWindow& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionDisplayCatalog> {
  static protocol::CompanionDisplayCatalog read(const Json& value);
  static Json write(const protocol::CompanionDisplayCatalog& value);
};

template <>
struct tandrel::base::JsonCodec<tandrel::protocol::CompanionDisplaySelection> {
  static protocol::CompanionDisplaySelection read(const Json& value);
  static Json write(const protocol::CompanionDisplaySelection& value);
};
