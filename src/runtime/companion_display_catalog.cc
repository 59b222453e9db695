/*
 * Converts the captured displays for the catalog, picks the display to offer a recipient and
 * measures where the focused window lies. Most of it works on its arguments alone. Only
 * focusedWindowFrame() asks the display source, then hands both rectangles to
 * focusedWindowFractions().
 */
#include "runtime/companion_display_catalog.h"

#include <algorithm>

namespace tandrel::runtime {

std::vector<protocol::CompanionDisplayDescriptor> catalogDisplays(
    const std::vector<capture::CaptureDisplayDescriptor>& displays) {
  std::vector<protocol::CompanionDisplayDescriptor> result;
  result.reserve(displays.size());
  for (const auto& display : displays) {
    result.push_back({display.id, display.name, display.width, display.height, display.isMain, display.originX,
                      display.originY});
  }
  return result;
}

std::optional<std::uint32_t> chooseCatalogDisplay(const std::vector<capture::CaptureDisplayDescriptor>& displays,
                                                  const CatalogChoiceInputs& inputs) {
  const auto isListed = [&](std::uint32_t id) {
    return std::any_of(displays.begin(), displays.end(), [id](const auto& display) { return display.id == id; });
  };
  // A remembered ID counts only while it is listed. With 2 captured and 5 chosen by the recipient,
  // the owner's device gets 2 and another device 5; once 5 is unplugged, that other device falls
  // through to the main display.
  if (inputs.isSameDeviceAsOwner && inputs.capturedDisplayID && isListed(*inputs.capturedDisplayID)) {
    return inputs.capturedDisplayID;
  }
  if (inputs.recipientDisplayID && isListed(*inputs.recipientDisplayID)) return inputs.recipientDisplayID;
  const auto main = std::find_if(displays.begin(), displays.end(), [](const auto& display) { return display.isMain; });
  if (main != displays.end()) return main->id;
  if (!displays.empty()) return displays.front().id;
  return std::nullopt;
}

std::optional<protocol::CompanionFocusedWindow> focusedWindowFractions(const capture::RootRectangle& window,
                                                                       const capture::RootRectangle& display) {
  // The sizes are divisors below, so an empty display has no fractions.
  if (display.width <= 0 || display.height <= 0) return std::nullopt;
  // Intersects the two rectangles. A window at x 1800, 1080 wide, on a display at x 1920, 1920
  // wide, spans 1920 to 2880: its x is 0 and its width 960 / 1920 = 0.5.
  const std::int64_t left = std::max(window.x, display.x);
  const std::int64_t top = std::max(window.y, display.y);
  const std::int64_t right = std::min(window.x + window.width, display.x + display.width);
  const std::int64_t bottom = std::min(window.y + window.height, display.y + display.height);
  // Rectangles that only touch share no area and give none.
  if (right <= left || bottom <= top) return std::nullopt;
  const auto width = static_cast<double>(display.width);
  const auto height = static_cast<double>(display.height);
  return protocol::CompanionFocusedWindow{static_cast<double>(left - display.x) / width,
                                          static_cast<double>(top - display.y) / height,
                                          static_cast<double>(right - left) / width,
                                          static_cast<double>(bottom - top) / height};
}

std::optional<protocol::CompanionFocusedWindow> focusedWindowFrame(capture::DisplaySource& source,
                                                                   std::optional<std::uint32_t> displayID) {
  // Without an ID the main display is looked up; a failed listing or a list without a main display
  // gives none.
  if (!displayID) {
    auto displays = source.displays();
    if (!displays) return std::nullopt;
    const auto main = std::find_if(displays->begin(), displays->end(), [](const auto& display) { return display.isMain; });
    if (main == displays->end()) return std::nullopt;
    displayID = main->id;
  }
  // Display and window must come in the same root coordinates, as one is subtracted from the
  // other. Either lookup may find nothing.
  const auto display = source.rootGeometry(*displayID);
  if (!display) return std::nullopt;
  const auto window = source.focusedWindowFrame();
  if (!window) return std::nullopt;
  return focusedWindowFractions(*window, *display);
}

}  // namespace tandrel::runtime
