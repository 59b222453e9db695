/*
 * Reads the gamma ramps of the CRTCs showing a picture, writes a ramp back, and turns ramps into
 * text and back. Reading and writing make blocking round trips on the caller's xcb connection, and
 * nothing is kept between calls. The curtain keeper reads the ramps, saves them as text, then
 * writes zeroed copies; later it writes the saved ones back. Ramps that are read or parsed hold
 * three channels of one nonzero length, which writing checks again.
 */
#include "platform/x11_gamma/crtc_gamma.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace tandrel::platform::x11 {
namespace {

template <class Reply>
using ReplyPointer = std::unique_ptr<Reply, decltype(&std::free)>;

// xcb allocates replies with malloc and leaves them to the caller, hence std::free as the deleter.
// A null reply is fine: unique_ptr skips the deleter for it.
template <class Reply>
ReplyPointer<Reply> own(Reply* reply) {
  return ReplyPointer<Reply>(reply, &std::free);
}

// Ramps larger than this are not real hardware; refusing them keeps a
// damaged state file from asking for gigabytes.
constexpr std::size_t kLargestRamp = 65536;

// The entry count must match exactly: with size 3, "0 80 ffff" gives 0, 128 and 65535, while "0
// 80" gives nothing.
std::optional<std::vector<std::uint16_t>> parseChannel(const std::string& line, std::size_t size) {
  std::istringstream entries(line);
  std::vector<std::uint16_t> channel;
  channel.reserve(size);
  std::string entry;
  while (entries >> entry) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(entry.c_str(), &end, 16);
    // Refuses an entry without digits, with trailing characters ("12g" stops at the g) or over 16
    // bits ("10000" is 65536). On overflow strtoul returns ULONG_MAX, which the range check
    // catches too.
    if (end == entry.c_str() || *end != '\0' || value > 0xFFFF) return std::nullopt;
    channel.push_back(static_cast<std::uint16_t>(value));
  }
  if (channel.size() != size) return std::nullopt;
  return channel;
}

}  // namespace

// True for a ramp without entries as well, since all_of holds for an empty range.
bool CrtcGammaRamp::isZero() const {
  const auto zero = [](std::uint16_t value) { return value == 0; };
  return std::all_of(red.begin(), red.end(), zero) && std::all_of(green.begin(), green.end(), zero) &&
         std::all_of(blue.begin(), blue.end(), zero);
}

base::Expected<std::vector<CrtcGammaRamp>, std::string> readActiveCrtcGammaRamps(xcb_connection_t* connection,
                                                                                 std::uint32_t root) {
  auto resources = own(xcb_randr_get_screen_resources_current_reply(
      connection, xcb_randr_get_screen_resources_current(connection, root), nullptr));
  if (!resources) return base::unexpected(std::string("The X server does not report its screens (RandR)."));
  // Points into the reply, so `resources` has to outlive the loop.
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  const int crtcCount = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
  std::vector<CrtcGammaRamp> ramps;
  for (int index = 0; index < crtcCount; ++index) {
    const xcb_randr_crtc_t crtc = crtcs[index];
    auto info = own(xcb_randr_get_crtc_info_reply(
        connection, xcb_randr_get_crtc_info(connection, crtc, resources->config_timestamp), nullptr));
    // A CRTC without a mode or an output shows nothing.
    if (!info || info->mode == XCB_NONE || xcb_randr_get_crtc_info_outputs_length(info.get()) == 0) continue;
    auto size = own(xcb_randr_get_crtc_gamma_size_reply(connection, xcb_randr_get_crtc_gamma_size(connection, crtc),
                                                        nullptr));
    if (!size || size->size == 0) continue;
    auto gamma = own(xcb_randr_get_crtc_gamma_reply(connection, xcb_randr_get_crtc_gamma(connection, crtc), nullptr));
    if (!gamma) continue;
    const auto length = static_cast<std::size_t>(xcb_randr_get_crtc_gamma_red_length(gamma.get()));
    // The size and the ramp come from separate requests; if they disagree, this CRTC is skipped.
    if (length != size->size) continue;
    CrtcGammaRamp ramp;
    ramp.crtc = crtc;
    const std::uint16_t* red = xcb_randr_get_crtc_gamma_red(gamma.get());
    const std::uint16_t* green = xcb_randr_get_crtc_gamma_green(gamma.get());
    const std::uint16_t* blue = xcb_randr_get_crtc_gamma_blue(gamma.get());
    ramp.red.assign(red, red + length);
    ramp.green.assign(green, green + length);
    ramp.blue.assign(blue, blue + length);
    ramps.push_back(std::move(ramp));
  }
  return ramps;
}

bool writeCrtcGammaRamp(xcb_connection_t* connection, const CrtcGammaRamp& ramp) {
  // The request carries one size for all three arrays, so a shorter channel would be read past its
  // end.
  if (ramp.red.empty() || ramp.red.size() != ramp.green.size() || ramp.red.size() != ramp.blue.size()) return false;
  const auto cookie = xcb_randr_set_crtc_gamma_checked(connection, ramp.crtc, static_cast<std::uint16_t>(ramp.red.size()),
                                                       ramp.red.data(), ramp.green.data(), ramp.blue.data());
  // Waits for the server's verdict; a returned error is ours to free.
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  const bool written = error == nullptr;
  std::free(error);
  return written;
}

// Keeps the CRTC and the channel lengths, so writeCrtcGammaRamp can take the result, and leaves
// the argument intact for restoring.
CrtcGammaRamp zeroed(const CrtcGammaRamp& ramp) {
  CrtcGammaRamp black = ramp;
  std::fill(black.red.begin(), black.red.end(), 0);
  std::fill(black.green.begin(), black.green.end(), 0);
  std::fill(black.blue.begin(), black.blue.end(), 0);
  return black;
}

std::string serializeGammaRamps(const std::vector<CrtcGammaRamp>& ramps) {
  std::string text;
  char entry[8];
  for (const auto& ramp : ramps) {
    text += "crtc " + std::to_string(ramp.crtc) + " " + std::to_string(ramp.red.size()) + "\n";
    // The lines carry no channel name, so this order must match the one in parseGammaRamps.
    for (const auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
      for (std::size_t index = 0; index < channel->size(); ++index) {
        std::snprintf(entry, sizeof entry, index == 0 ? "%x" : " %x", static_cast<unsigned>((*channel)[index]));
        text += entry;
      }
      text += "\n";
    }
  }
  return text;
}

// All or nothing: one malformed ramp discards the rest, while empty text gives an empty list.
std::optional<std::vector<CrtcGammaRamp>> parseGammaRamps(const std::string& text) {
  std::istringstream lines(text);
  std::vector<CrtcGammaRamp> ramps;
  std::string header;
  while (std::getline(lines, header)) {
    // Blank lines may stand between ramps only; inside one, a blank line counts as a channel with
    // no entries and fails.
    if (header.empty()) continue;
    std::istringstream fields(header);
    std::string word;
    unsigned long crtc = 0;
    std::size_t size = 0;
    if (!(fields >> word >> crtc >> size) || word != "crtc" || size == 0 || size > kLargestRamp ||
        crtc > 0xFFFFFFFFul) {
      return std::nullopt;
    }
    CrtcGammaRamp ramp;
    ramp.crtc = static_cast<std::uint32_t>(crtc);
    for (auto* channel : {&ramp.red, &ramp.green, &ramp.blue}) {
      std::string line;
      if (!std::getline(lines, line)) return std::nullopt;
      auto parsed = parseChannel(line, size);
      if (!parsed) return std::nullopt;
      *channel = std::move(*parsed);
    }
    ramps.push_back(std::move(ramp));
  }
  return ramps;
}

}  // namespace tandrel::platform::x11
