/*
 * Carries out wake relays one by one on the service's queue. Each admission passes the session's
 * allowlist, then the destination policy, and last the session's lease, under which the packet is
 * sent. Every outcome, refusal or success, becomes a response handed to the completion on that
 * same queue.
 */
#include "runtime/companion_wake_relay_service.h"

#include <cassert>
#include <optional>
#include <utility>

#include "base/ip_address.h"
#include "base/queue_check.h"

namespace tandrel::runtime {
namespace {

using Kind = CompanionWakeRelayError::Kind;

constexpr std::size_t kSynchronizationBytes = 6;
constexpr std::size_t kAddressRepetitions = 16;

}  // namespace

std::shared_ptr<CompanionWakeRelayService> CompanionWakeRelayService::create(Dependencies dependencies) {
  assert(dependencies.queue && dependencies.datagramSender && dependencies.interfaces);
  // The constructor is private, so make_shared could not call it. The shared pointer is required
  // by shared_from_this in relay.
  return std::shared_ptr<CompanionWakeRelayService>(new CompanionWakeRelayService(std::move(dependencies)));
}

void CompanionWakeRelayService::relay(CompanionWakeRelayAdmission admission, Completion completion) {
  // The job holds a strong reference, so the service lives until the completion has returned, even
  // if its owner lets go earlier.
  dependencies_.queue->post(
      [self = shared_from_this(), admission = std::move(admission), completion = std::move(completion)] {
        completion(self->relayOnQueue(admission));
      });
}

base::Bytes CompanionWakeRelayService::magicPacket(const WakeMACAddress& address) {
  // 6 bytes here plus 16 * 6 address bytes make the 102 of kMagicPacketSize, so the reserve covers
  // the whole packet.
  base::Bytes packet(kSynchronizationBytes, 0xFF);
  packet.reserve(kMagicPacketSize);
  for (std::size_t repetition = 0; repetition < kAddressRepetitions; ++repetition) {
    packet.insert(packet.end(), address.begin(), address.end());
  }
  return packet;
}

protocol::CompanionWakeRelayResponse CompanionWakeRelayService::relayOnQueue(
    const CompanionWakeRelayAdmission& admission) {
  TANDREL_CHECK_ON_QUEUE(*dependencies_.queue);
  const auto& request = admission.request;
  protocol::CompanionWakeRelayResponse response;
  response.requestID = request.requestID;
  response.targetMachineID = request.targetMachineID;
  // Returns a copy of the response, with the request's ids already filled in.
  auto fail = [&response](CompanionWakeRelayError error) {
    response.acceptedByRelaySocket = false;
    response.errorMessage = error.errorDescription();
    return response;
  };

  if (!admission.allowlist.authorizes(request)) return fail(CompanionWakeRelayError::of(Kind::targetNotAuthorized));
  // authorizes only says yes or no, so the bytes for the packet are parsed again here.
  auto mac = parseWakeMACAddress(request.macAddress);
  if (!mac) return fail(mac.error());
  // The policy needs the numeric address; the sender below gets the text.
  auto destination = base::parseIPv4(request.destinationIPv4Address);
  if (!destination) return fail(CompanionWakeRelayError::of(Kind::invalidIPv4Address));
  if (request.port == 0) return fail(CompanionWakeRelayError::of(Kind::invalidPort));
  // The allowlist is written by the very device it limits, so it cannot be
  // what keeps packets on the local network.
  if (!isPermittedWakeDestination(*destination, dependencies_.interfaces->attachedIPv4Subnets())) {
    return fail(CompanionWakeRelayError::of(Kind::targetNotAuthorized));
  }

  const base::Bytes packet = magicPacket(*mac);
  std::optional<CompanionWakeRelayError> sendError;
  // The lease's lock is held while the datagram is sent, so ending the lease waits for the send to
  // finish.
  const bool active = admission.sessionLease->whileActive([&] {
    sendError = dependencies_.datagramSender->send(packet, request.destinationIPv4Address, request.port);
  });
  // Must be tested before sendError: with an ended lease the send never ran, and the empty
  // sendError would read as success.
  if (!active) return fail(CompanionWakeRelayError::of(Kind::sessionNoLongerActive));
  if (sendError) return fail(*sendError);
  response.acceptedByRelaySocket = true;
  response.byteCount = static_cast<std::int64_t>(packet.size());
  return response;
}

}  // namespace tandrel::runtime
