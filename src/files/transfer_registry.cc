/*
 * Holds registrations in one map keyed by transfer id, so an id has a single owner, and suspended
 * ids in a separate list per device. Callers need a successful admit before add, which checks no
 * limit or owner and replaces what stands under the id. Suspending needs no registration, and the
 * two are cleared together only by remove.
 */
#include "files/transfer_registry.h"

#include <algorithm>
#include <utility>

namespace tandrel::files {

const TransferRegistry::Registration* TransferRegistry::find(const base::Uuid& id) const {
  const auto found = registrations_.find(id);
  return found == registrations_.end() ? nullptr : &found->second;
}

// Another device's transfer gives the same null as an unknown id.
const TransferRegistry::Registration* TransferRegistry::of(const std::string& device, const base::Uuid& id) const {
  const Registration* registration = find(id);
  return registration && registration->device == device ? registration : nullptr;
}

std::size_t TransferRegistry::countOf(const std::string& device) const {
  return static_cast<std::size_t>(std::count_if(registrations_.begin(), registrations_.end(),
                                                [&device](const auto& entry) { return entry.second.device == device; }));
}

// Evicts the registration with the lowest order among absent devices. With order 3 present and 5
// and 9 absent, 5 goes; if no owner is absent, nothing is erased and the result is false.
bool TransferRegistry::makeRoom() {
  auto oldest = registrations_.end();
  for (auto entry = registrations_.begin(); entry != registrations_.end(); ++entry) {
    if (absentDevices_.count(entry->second.device) == 0) continue;
    if (oldest == registrations_.end() || entry->second.order < oldest->second.order) oldest = entry;
  }
  if (oldest == registrations_.end()) return false;
  registrations_.erase(oldest);
  return true;
}

bool TransferRegistry::admit(const std::string& device, const base::Uuid& id) {
  if (of(device, id)) return true;
  // Checked before makeRoom, so a refused device never costs another one its registration.
  if (find(id) || countOf(device) >= kMaximumRegisteredTransfersPerDevice) return false;
  return registrations_.size() < kMaximumRegisteredTransfers || makeRoom();
}

void TransferRegistry::add(const std::string& device, WireManifest manifest) {
  // Copied out first, because the manifest is moved from before the map is indexed.
  const base::Uuid id = manifest.transferID;
  registrations_[id] = {device, std::move(manifest), nextOrder_++};
}

void TransferRegistry::remove(const std::string& device, const base::Uuid& id) {
  if (of(device, id)) registrations_.erase(id);
  // Runs even when nothing was registered, since a suspension can exist alone.
  resume(device, id);
}

void TransferRegistry::suspend(const std::string& device, const base::Uuid& id) {
  auto& ids = suspensions_[device];
  if (std::find(ids.begin(), ids.end(), id) != ids.end()) return;
  if (ids.size() >= kMaximumSuspensionsPerDevice) {
    // A device holds at most 8 registrations, so an unregistered id is always there to drop.
    const auto dropped =
        std::find_if(ids.begin(), ids.end(), [&](const base::Uuid& candidate) { return !of(device, candidate); });
    // Ids stand in order of suspension, so the one dropped is the longest suspended without a
    // registration of this device.
    if (dropped != ids.end()) ids.erase(dropped);
  }
  ids.push_back(id);
}

void TransferRegistry::resume(const std::string& device, const base::Uuid& id) {
  const auto found = suspensions_.find(device);
  if (found == suspensions_.end()) return;
  std::erase(found->second, id);
  // Drops the empty list so that devices with nothing suspended take no space in the map.
  if (found->second.empty()) suspensions_.erase(found);
}

bool TransferRegistry::isSuspended(const std::string& device, const base::Uuid& id) const {
  const auto found = suspensions_.find(device);
  return found != suspensions_.end() && std::find(found->second.begin(), found->second.end(), id) != found->second.end();
}

std::size_t TransferRegistry::suspensionCount() const {
  std::size_t count = 0;
  for (const auto& [device, ids] : suspensions_) count += ids.size();
  return count;
}

}  // namespace tandrel::files
