/*
 * Holds the rules for the snapshot's lists: messages without repeats and devices in a fixed order.
 * sortDevices and deviceList both pair each device with its canonical name and share sortKeyed, so
 * their orders agree; deviceList first merges equal names and then cuts the list.
 */
#include "ui/core/companion_menu_snapshot.h"

#include <algorithm>
#include <utility>

namespace tandrel::ui {

void CompanionMenuSnapshot::appendMessage(const std::optional<std::string>& message,
                                          const std::optional<std::string>& fallback, std::vector<std::string>& to) {
  const std::optional<std::string>& text = (message && !message->empty()) ? message : fallback;
  if (!text || std::find(to.begin(), to.end(), *text) != to.end()) {
    return;
  }
  to.push_back(*text);
}

namespace {

struct Keyed {
  std::string key;  // the NFC name; UTF-8 byte order is code-point order
  CompanionMenuSnapshot::Device device;
};

void sortKeyed(std::vector<Keyed>& keyed) {
  // Stable, so devices equal in both date and key keep their input order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.device.pairedAt != b.device.pairedAt) {
      return a.device.pairedAt > b.device.pairedAt;
    }
    return a.key < b.key;
  });
}

}  // namespace

void CompanionMenuSnapshot::sortDevices(std::vector<Device>& devices, const CanonicalText& canonical) {
  std::vector<Keyed> keyed;
  keyed.reserve(devices.size());
  for (Device& device : devices) {
    // Braces evaluate left to right, so the name is read before the device is moved away.
    keyed.push_back({canonical(device.name), std::move(device)});
  }
  sortKeyed(keyed);
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    devices[i] = std::move(keyed[i].device);
  }
}

CompanionMenuSnapshot::DeviceList CompanionMenuSnapshot::deviceList(const std::vector<Device>& from,
                                                                    const CanonicalText& canonical) {
  std::vector<Keyed> kept;
  for (const Device& device : from) {
    std::string key = canonical(device.name);
    auto same = std::find_if(kept.begin(), kept.end(), [&](const Keyed& k) { return k.key == key; });
    if (same == kept.end()) {
      kept.push_back({std::move(key), device});
    } else if (device.pairedAt > same->device.pairedAt) {
      // The key stays right because both names have the same canonical form. On equal dates the
      // device met first stays.
      same->device = device;
    }
  }
  sortKeyed(kept);
  DeviceList list;
  for (std::size_t i = 0; i < kept.size() && i < kListedDevices; ++i) {
    list.devices.push_back(std::move(kept[i].device));
  }
  // The sizes are unsigned, so 3 - 5 would wrap to a huge number without the check; 7 kept devices
  // give 2.
  list.moreDeviceCount = kept.size() > kListedDevices ? static_cast<int>(kept.size() - kListedDevices) : 0;
  return list;
}

}  // namespace tandrel::ui
