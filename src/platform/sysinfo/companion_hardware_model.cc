/*
 * Reads one sysfs file at most once per process and keeps the cleaned text, or nothing, for all
 * later callers.
 */
#include "platform/sysinfo/companion_hardware_model.h"

#include <fstream>
#include <mutex>

#include "base/utf8.h"

namespace tandrel::platform {
namespace {

constexpr const char* kProductNamePath = "/sys/class/dmi/id/product_name";
constexpr std::string_view kWhitespace = " \t\n\r\v\f";

}  // namespace

std::optional<std::string> hardwareModelFromRaw(std::string_view raw) {
  // Without a zero byte find() gives npos, and the whole input is kept.
  raw = raw.substr(0, raw.find('\0'));
  std::string text = base::toValidUtf8(raw);
  auto first = text.find_first_not_of(kWhitespace);
  if (first == std::string::npos) return std::nullopt;
  auto last = text.find_last_not_of(kWhitespace);
  // Both ends are inclusive: for "  X1\n" first is 2 and last is 3, so the length is 2.
  return text.substr(first, last - first + 1);
}

const std::optional<std::string>& companionHardwareModel() {
  static std::once_flag once;
  static std::optional<std::string> model;
  std::call_once(once, [] {
    std::ifstream file(kProductNamePath, std::ios::binary);
    if (!file) return;
    // The DMI value is one short line; more than this is not a model name.
    std::string raw(256, '\0');
    file.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    // A value shorter than the buffer sets the fail bit too, so only bad() counts as a read error.
    if (file.bad()) return;
    raw.resize(static_cast<std::size_t>(file.gcount()));
    model = hardwareModelFromRaw(raw);
  });
  return model;
}

}  // namespace tandrel::platform
