/*
 * Pins the JSON form of the wake relay messages: the allowlist of targets, the request to wake
 * one, and the response. Expected texts and starting payloads are templates, in which withMachine
 * fills in the machine UUID and payload the request ID. The edit tables show that the decoder is
 * strict about JSON types, required keys, UUID text and the 16-bit port, but takes address strings
 * as they come, so whoever uses a decoded target must check those.
 */
#include "protocol/companion_wake_relay_messages.h"

#include <gtest/gtest.h>

#include "protocol/payload_record_checks.h"

namespace tandrel::protocol {
namespace {

using base::Json;
using namespace payload_checks;

// Upper case is the form the writer produces, so this constant can stand both in input and in
// expected output. A lower-case constant would decode equally well but fail the round trips.
constexpr const char* kMachineText = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The parse result is dereferenced at once, so kMachineText has to remain a well-formed UUID.
base::Uuid machineID() { return *base::Uuid::parse(kMachineText); }

// Replaces the first $MACHINE and leaves the rest of the template to payload. The 8 is the length
// of that marker, so the two must change together. The text has to contain the marker: without it
// find returns npos and replace throws std::out_of_range. A second marker would stay unreplaced,
// so a payload with two machines must spell one out.
std::string withMachine(std::string text) {
  return payload(text.replace(text.find("$MACHINE"), 8, kMachineText));
}

TEST(CompanionWakeRelayAllowlistCommand, RoundTrips) {
  CompanionWakeRelayAllowlistCommand command{
      .requestID = testRequestID(),
      .targets = {{.targetMachineID = machineID(),
                   .macAddress = "00:11:22:aa:bb:cc",
                   .destinationIPv4Address = "192.168.1.255",
                   .port = 9}}};
  expectRoundTrip(command, withMachine(R"({"requestID":$ID,"targets":[{"destinationIPv4Address":)"
                                       R"("192.168.1.255","macAddress":"00:11:22:aa:bb:cc","port":9,)"
                                       R"("targetMachineID":"$MACHINE"}]})"));
  // With no targets the list is still written as [], because the decoder refuses a command that
  // lacks the key.
  expectRoundTrip(CompanionWakeRelayAllowlistCommand{.requestID = testRequestID()},
                  payload(R"({"requestID":$ID,"targets":[]})"));
}

// An empty list is a valid allowlist, but a missing or null one is refused, so clearing the list
// has to be stated outright. Ports run from 0 to 65535, and 65536 is refused, not wrapped round to
// 0. The text "zz" passes as a hardware address, since only its JSON type is checked.
TEST(CompanionWakeRelayAllowlistCommand, StrictFields) {
  const PayloadEdit edits[] = {
      {"targets empty", "/targets", Json::array(), true},
      {"targets missing", "/targets", std::nullopt, false},
      {"targets null", "/targets", Json(nullptr), false},
      {"targets as object", "/targets", Json::object(), false},
      {"target port 0", "/targets/0/port", Json(0), true},
      {"target port u16 max", "/targets/0/port", Json(65535), true},
      {"target port beyond 16 bits", "/targets/0/port", Json(65536), false},
      {"target port negative", "/targets/0/port", Json(-9), false},
      {"target port missing", "/targets/0/port", std::nullopt, false},
      {"target macAddress missing", "/targets/0/macAddress", std::nullopt, false},
      {"target address missing", "/targets/0/destinationIPv4Address", std::nullopt, false},
      {"target address as number", "/targets/0/destinationIPv4Address", Json(3232235775u), false},
      {"target machine not a UUID", "/targets/0/targetMachineID", Json("machine-1"), false},
      {"target machine null", "/targets/0/targetMachineID", Json(nullptr), false},
      {"malformed hardware address reads as sent", "/targets/1/macAddress", Json("zz"), true},
      {"second target broken", "/targets/1/port", Json("9"), false},
      {"target extra key", "/targets/0/name", Json("NAS"), true},
  };
  // Two targets let the rows break either one. Changing only the second port to text must refuse
  // the whole command, so a caller never receives the part of the list that was good.
  expectEdits<CompanionWakeRelayAllowlistCommand>(
      withMachine(R"({"requestID":$ID,"targets":[{"targetMachineID":"$MACHINE","macAddress":"a",)"
                  R"("destinationIPv4Address":"10.0.0.255","port":9},{"targetMachineID":)"
                  R"("00000000-0000-0000-0000-000000000000","macAddress":"b",)"
                  R"("destinationIPv4Address":"10.0.0.1","port":7}]})"),
      edits);
}

// UUIDs are read in either case but written in upper case, so a request received in lower case is
// not echoed letter for letter.
TEST(CompanionWakeRelayRequest, RoundTripsAndReadsUuidInEitherCase) {
  CompanionWakeRelayRequest request{.requestID = testRequestID(),
                                    .targetMachineID = machineID(),
                                    .macAddress = "00-11-22-AA-BB-CC",
                                    .destinationIPv4Address = "10.0.0.255",
                                    .port = 0};
  expectRoundTrip(request, withMachine(R"({"destinationIPv4Address":"10.0.0.255","macAddress":)"
                                       R"("00-11-22-AA-BB-CC","port":0,"requestID":$ID,)"
                                       R"("targetMachineID":"$MACHINE"})"));
  auto lower = decodes<CompanionWakeRelayRequest>(
      payload(R"({"requestID":$ID,"targetMachineID":"0f8fad5b-d9cb-469f-a165-70867728950e",)"
              R"("macAddress":"00-11-22-AA-BB-CC","destinationIPv4Address":"10.0.0.255","port":0})"));
  ASSERT_TRUE(lower.hasValue());
  // Compares whole requests, which shows that the lower-case text gives the same machine ID value
  // and not just one that also parses.
  EXPECT_EQ(*lower, request);
}

// Only the plain hyphenated UUID form is taken; the same digits in braces are refused. A port of
// 9.5 is an error and is not cut down to 9.
TEST(CompanionWakeRelayRequest, StrictFields) {
  const PayloadEdit edits[] = {
      {"targetMachineID not UUID text", "/targetMachineID", Json("not-a-uuid"), false},
      {"targetMachineID braced", "/targetMachineID", Json("{0F8FAD5B-D9CB-469F-A165-70867728950E}"), false},
      {"targetMachineID missing", "/targetMachineID", std::nullopt, false},
      {"port beyond 16 bits", "/port", Json(65536), false},
      {"port fraction", "/port", Json(9.5), false},
      {"port missing", "/port", std::nullopt, false},
      {"macAddress as number", "/macAddress", Json(1), false},
      {"destinationIPv4Address null", "/destinationIPv4Address", Json(nullptr), false},
      {"requestID missing", "/requestID", std::nullopt, false},
      {"extra key", "/interface", Json("eth0"), true},
  };
  expectEdits<CompanionWakeRelayRequest>(
      withMachine(R"({"requestID":$ID,"targetMachineID":"$MACHINE","macAddress":"a",)"
                  R"("destinationIPv4Address":"b","port":9})"),
      edits);
}

// Optional fields get a key only when set, so the accepted response has no errorMessage and the
// refused one no byteCount. Keeping that pairing is up to the code that fills in the response: the
// decoder does not enforce it, as StrictFields accepts payloads holding both.
TEST(CompanionWakeRelayResponse, ByteCountOnlyWhenAccepted) {
  expectRoundTrip(CompanionWakeRelayResponse{.requestID = testRequestID(),
                                             .targetMachineID = machineID(),
                                             .acceptedByRelaySocket = true,
                                             .byteCount = 102},
                  withMachine(R"({"acceptedByRelaySocket":true,"byteCount":102,"requestID":$ID,)"
                              R"("targetMachineID":"$MACHINE"})"));
  expectRoundTrip(CompanionWakeRelayResponse{.requestID = testRequestID(),
                                             .targetMachineID = machineID(),
                                             .acceptedByRelaySocket = false,
                                             .errorMessage = "Wake target is not allowlisted"},
                  withMachine(R"({"acceptedByRelaySocket":false,"errorMessage":)"
                              R"("Wake target is not allowlisted","requestID":$ID,)"
                              R"("targetMachineID":"$MACHINE"})"));
}

// The accepted flag must be a real Boolean, since reading an absent one as false would look like a
// refusal by the relay. The byteCount is looser: null is allowed, and -1 is handed on unchanged,
// so a reader must not take it for a valid size.
TEST(CompanionWakeRelayResponse, StrictFields) {
  const PayloadEdit edits[] = {
      {"acceptedByRelaySocket missing", "/acceptedByRelaySocket", std::nullopt, false},
      {"acceptedByRelaySocket null", "/acceptedByRelaySocket", Json(nullptr), false},
      {"acceptedByRelaySocket as string", "/acceptedByRelaySocket", Json("true"), false},
      {"acceptedByRelaySocket as number", "/acceptedByRelaySocket", Json(1), false},
      {"byteCount fraction", "/byteCount", Json(102.5), false},
      {"byteCount negative reads as sent", "/byteCount", Json(-1), true},
      {"byteCount null", "/byteCount", Json(nullptr), true},
      {"targetMachineID missing", "/targetMachineID", std::nullopt, false},
      {"errorMessage as number", "/errorMessage", Json(1), false},
  };
  expectEdits<CompanionWakeRelayResponse>(
      withMachine(R"({"requestID":$ID,"targetMachineID":"$MACHINE","acceptedByRelaySocket":true,)"
                  R"("byteCount":102,"errorMessage":"x"})"),
      edits);
}

// The allowlist holds the same target twice, so the comparison also covers the separator between
// array elements and shows that the writer is given duplicates to write in full.
TEST(CompanionWakeRelayMessages, WriterMatchesPython) {
  CompanionWakeRelayTargetAuthorization target{.targetMachineID = machineID(),
                                               .macAddress = "00:11:22:aa:bb:cc",
                                               .destinationIPv4Address = "192.168.1.255",
                                               .port = 65535};
  expectPythonWritesTheSame(
      CompanionWakeRelayAllowlistCommand{.requestID = testRequestID(), .targets = {target, target}},
      CompanionWakeRelayRequest{.requestID = testRequestID(), .targetMachineID = machineID(),
                                .macAddress = "a", .destinationIPv4Address = "b", .port = 9},
      CompanionWakeRelayResponse{.requestID = testRequestID(), .targetMachineID = machineID(),
                                 .acceptedByRelaySocket = true, .byteCount = 102});
}

}  // namespace
}  // namespace tandrel::protocol
