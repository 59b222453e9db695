#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "files/transfer_wire_records.h"

namespace tandrel::files {

inline constexpr std::size_t kMaximumRegisteredTransfersPerDevice = 8;
// Each registration may hold a 20,000-item manifest.
inline constexpr std::size_t kMaximumRegisteredTransfers = 64;
inline constexpr std::size_t kMaximumSuspensionsPerDevice = 64;

// The registered transfers and the suspensions, in memory only. Each
// transfer belongs to the device that registered it. A device may hold 8
// registrations; when all 64 places are taken, the oldest registration of a
// device without a current session makes room (its staging stays on disk
// and resumes as after a restart).
class TransferRegistry {
 public:
  struct Registration {
    std::string device;
    WireManifest manifest;
    std::uint64_t order = 0;
  };

  // Any device's registration of the id.
  const Registration* find(const base::Uuid& id) const;
  // The device's own registration of the id.
  const Registration* of(const std::string& device, const base::Uuid& id) const;
  // Whether the device may register the id now, making room when it can.
  bool admit(const std::string& device, const base::Uuid& id);
  void add(const std::string& device, WireManifest manifest);
  // Only the device's own registration; its suspension too.
  void remove(const std::string& device, const base::Uuid& id);
  std::size_t size() const { return registrations_.size(); }

  // Suspensions need no registration. Each device keeps its newest 64; a
  // suspension of one of its registrations is never the one dropped.
  void suspend(const std::string& device, const base::Uuid& id);
  void resume(const std::string& device, const base::Uuid& id);
  bool isSuspended(const std::string& device, const base::Uuid& id) const;
  std::size_t suspensionCount() const;

  // The device has no session any more / has one again.
  void deviceLeft(const std::string& device) { absentDevices_.insert(device); }
  void deviceActive(const std::string& device) { absentDevices_.erase(device); }

 private:
  std::size_t countOf(const std::string& device) const;
  bool makeRoom();

  std::map<base::Uuid, Registration> registrations_;
  std::map<std::string, std::vector<base::Uuid>> suspensions_;  // per device, oldest first
  std::set<std::string> absentDevices_;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace tandrel::files
