/*
 * Drives the file request service directly, with a recording host and a fake file server around
 * it. A request raises its session's pending count and reaches the file server under the device's
 * fingerprint. The reply lowers that count, and the host then sends the answer and resumes the
 * session only if it still has it registered. Closing takes a second path: the host forgets the
 * session first, then the service is told and works out whether the device has any session left.
 */
#include "runtime/companion_file_request_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fakes/runtime/fake_companion_file_server.h"
#include "fakes/runtime/recording_session_host.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

CompanionSecureMessage browse() {
  return CompanionSecureMessage::make<Kind::fileBrowse>({protocol::CompanionRequestID::random(), std::nullopt});
}

struct FileRequestServiceTest : ::testing::Test {
  std::shared_ptr<RecordingSessionHost> host = std::make_shared<RecordingSessionHost>();
  std::shared_ptr<FakeCompanionFileServer> files = std::make_shared<FakeCompanionFileServer>();
  // Declared last because members are initialised in declaration order and this one takes *host
  // and files.
  runtime::CompanionFileRequestService service{*host, files};
};

// The answer goes back and the routing may hand over what it held; a
// session closed meanwhile gets neither, though its count still drops.
TEST_F(FileRequestServiceTest, AnAnswerReachesOnlyASessionStillRegistered) {
  // Held replies keep both requests outstanding, so one session can leave between its request and
  // its answer.
  files->holdsReplies = true;
  auto staying = host->addSession("tablet");
  auto leaving = host->addSession("phone");
  service.handleFileRequest(
      CompanionSecureMessage::make<Kind::fileCommand>({protocol::CompanionRequestID::random()}), staying);
  service.handleFileRequest(
      CompanionSecureMessage::make<Kind::fileCommand>({protocol::CompanionRequestID::random()}), leaving);
  EXPECT_EQ(staying->pendingFileRequests, 1u);
  EXPECT_EQ(files->commandDevices, (std::vector<std::string>{"tablet", "phone"}));

  // The local pointer keeps the forgotten session alive, so its count can still be read after the
  // replies run.
  host->forget(leaving);
  for (auto& reply : files->held) reply();

  EXPECT_EQ(staying->pendingFileRequests, 0u);
  EXPECT_EQ(leaving->pendingFileRequests, 0u);
  const auto answers = host->sentTo(staying);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].payloadOf<Kind::fileResponse>(), nullptr);
  EXPECT_TRUE(host->sentTo(leaving).empty());
  EXPECT_EQ(host->resumed, (std::vector<base::Uuid>{staying->id}));
}

// The file server hears of a device once its last authenticated session is
// gone, and never of a device that did not authenticate.
TEST_F(FileRequestServiceTest, ADeviceLeavesWithItsLastSession) {
  auto first = host->addSession("tablet");
  auto second = host->addSession("tablet");
  auto stranger = host->addSession("stranger", false);

  host->forget(first);
  service.sessionDidClose(*first);
  EXPECT_TRUE(files->departedDevices.empty());

  host->forget(second);
  service.sessionDidClose(*second);
  host->forget(stranger);
  service.sessionDidClose(*stranger);
  EXPECT_EQ(files->departedDevices, (std::vector<std::string>{"tablet"}));
}

// A null file server is allowed: the request is dropped without raising the count, and closing the
// session does nothing.
TEST(FileRequestServiceWithoutServerTest, LeavesFileRequestsUnanswered) {
  auto host = std::make_shared<RecordingSessionHost>();
  runtime::CompanionFileRequestService service{*host, nullptr};
  auto session = host->addSession();
  service.handleFileRequest(browse(), session);
  service.sessionDidClose(*session);
  EXPECT_EQ(session->pendingFileRequests, 0u);
  EXPECT_TRUE(host->sent.empty());
}

}  // namespace
}  // namespace tandrel::testing
