/*
 * Extracts a monitor's name from raw EDID bytes: the block is checked for length and header, then
 * its descriptors are walked until the first one tagged as a name settles the result.
 */
#include "platform/x11/edid_monitor_name.h"

#include <algorithm>
#include <array>

namespace tandrel::platform::x11 {
namespace {

constexpr std::size_t kBaseBlockLength = 128;
constexpr std::array<std::uint8_t, 8> kHeader{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
constexpr std::size_t kFirstDescriptor = 54;
constexpr std::size_t kDescriptorLength = 18;
constexpr std::size_t kDescriptorCount = 4;
constexpr std::uint8_t kMonitorNameTag = 0xFC;

}  // namespace

std::string edidMonitorName(base::ByteView edid) {
  if (edid.size() < kBaseBlockLength || !std::equal(kHeader.begin(), kHeader.end(), edid.begin())) return {};
  for (std::size_t index = 0; index < kDescriptorCount; ++index) {
    // The last descriptor spans bytes 108 to 125, so the size check above keeps each slice in
    // bounds.
    const auto descriptor = edid.subspan(kFirstDescriptor + index * kDescriptorLength, kDescriptorLength);
    // A display descriptor starts with a zero pixel clock.
    if (descriptor[0] != 0 || descriptor[1] != 0 || descriptor[3] != kMonitorNameTag) continue;
    std::string name;
    for (std::size_t offset = 5; offset < kDescriptorLength && descriptor[offset] != 0x0A; ++offset) {
      const std::uint8_t byte = descriptor[offset];
      name.push_back(byte >= 0x20 && byte < 0x7F ? static_cast<char>(byte) : '?');
    }
    const auto first = name.find_first_not_of(' ');
    // Also taken when the name is empty; substr would throw on npos.
    if (first == std::string::npos) return {};
    return name.substr(first, name.find_last_not_of(' ') - first + 1);
  }
  return {};
}

}  // namespace tandrel::platform::x11
