#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tandrel::network {

// One DNS-SD service as the listener wants it seen.
struct BonjourService {
  std::string name;  // instance name; renamed by the advertiser on a collision
  std::string type;  // e.g. "_tandrel._tcp"
  std::uint16_t port = 0;
  std::map<std::string, std::string> txt;  // TXT record as key=value pairs

  bool operator==(const BonjourService&) const = default;
};

// Advertises at most one service in the default domain on every interface.
// Called on the owner's executor; the advertisement itself is best effort:
// when the system's responder is missing it is logged once and the service
// appears as soon as the responder comes (back). A name taken by another
// host is replaced by an alternative name without telling the owner.
class BonjourAdvertiser {
 public:
  enum class Status : std::uint8_t {
    withdrawn,          // nothing advertised
    waitingForDaemon,   // a service is wanted but no responder answers
    registering,        // handed to the responder, not yet confirmed
    established,        // the responder announced it
    failed,             // the responder refused it; retried on the next setService
  };
  using StatusHandler = std::function<void(Status status, const std::string& registeredName)>;

  virtual ~BonjourAdvertiser() = default;

  // Advertises `service`, replacing what was advertised before. A change of
  // the TXT record alone updates the record in place.
  virtual void setService(BonjourService service) = 0;

  // Stops advertising. Harmless when nothing is advertised.
  virtual void withdraw() = 0;

  // Optional; called on the owner's executor after each status change.
  virtual void setStatusHandler(StatusHandler handler) = 0;
};

std::string_view bonjourStatusName(BonjourAdvertiser::Status status);

}  // namespace tandrel::network
