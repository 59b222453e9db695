#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "capture/capture_display_descriptor.h"
#include "capture/display_source.h"
#include "protocol/companion_display_messages.h"

namespace tandrel::runtime {

// The catalog's form of the capture pipeline's displays, in their order.
std::vector<protocol::CompanionDisplayDescriptor> catalogDisplays(
    const std::vector<capture::CaptureDisplayDescriptor>& displays);

// What a pushed catalog offers one recipient as its selected display.
struct CatalogChoiceInputs {
  // The recipient is the stream owner or another session of its device.
  bool isSameDeviceAsOwner = false;
  // The display being captured, when capture runs.
  std::optional<std::uint32_t> capturedDisplayID;
  std::optional<std::uint32_t> recipientDisplayID;
};
// The captured display for the owner's device, else the recipient's own
// choice, else the first main display, else the first display, when listed.
std::optional<std::uint32_t> chooseCatalogDisplay(const std::vector<capture::CaptureDisplayDescriptor>& displays,
                                                  const CatalogChoiceInputs& inputs);

// The part of `window` on `display`, as fractions of the display measured
// from its top-left corner; none when nothing of it is on the display.
std::optional<protocol::CompanionFocusedWindow> focusedWindowFractions(const capture::RootRectangle& window,
                                                                       const capture::RootRectangle& display);

// The focused window on the display `displayID` (none: the main display),
// from the display source. Any thread.
std::optional<protocol::CompanionFocusedWindow> focusedWindowFrame(capture::DisplaySource& source,
                                                                   std::optional<std::uint32_t> displayID);

}  // namespace tandrel::runtime
