/*
 * Gives each advertiser status a fixed text name.
 */
#include "network/bonjour_advertiser.h"

namespace tandrel::network {

std::string_view bonjourStatusName(BonjourAdvertiser::Status status) {
  switch (status) {
    case BonjourAdvertiser::Status::withdrawn: return "withdrawn";
    case BonjourAdvertiser::Status::waitingForDaemon: return "waitingForDaemon";
    case BonjourAdvertiser::Status::registering: return "registering";
    case BonjourAdvertiser::Status::established: return "established";
    case BonjourAdvertiser::Status::failed: return "failed";
  }
  // Reached only by a value outside the enumeration, such as one made by a cast.
  return "unknown";
}

}  // namespace tandrel::network
