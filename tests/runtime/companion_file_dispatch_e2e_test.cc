// File messages over real TCP: each goes to the file server with the
// device's fingerprint, its answer comes back to the session, and a session
// with four requests at the file server gets nothing more handed over until
// one finishes.

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <fstream>

#include "fakes/runtime/fake_companion_file_server.h"
#include "files/transfer_identifiers.h"
#include "support/file_transfer_device.h"
#include "support/test_environment.h"
#include "protocol/companion_secure_message.h"
#include "support/device_client.h"
#include "support/runtime_test_server.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionSecureMessage;
using Kind = protocol::CompanionSecureMessageKind;

CompanionSecureMessage fileCommand(const base::Uuid& id) {
  protocol::CompanionFileCommand command;
  command.requestID = protocol::CompanionRequestID{id};
  command.operation = protocol::CompanionFileOperation::cancel;
  command.payload = base::toBytes("{}");
  return CompanionSecureMessage::make<Kind::fileCommand>(command);
}

TEST(CompanionFileDispatchEndToEndTest, RepliesGoToTheSessionAndOutstandingRequestsAreBounded) {
  RuntimeTestServer server;
  const PairedDeviceKeys keys = server.addPairedDevice();
  auto client = DeviceClient::connect(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->startSession(keys).hasValue());

  // Answered at once: each kind gets its reply with the request's id.
  const base::Uuid first = base::Uuid::random();
  ASSERT_TRUE(client->sendSecure(fileCommand(first)));
  auto response = client->readSecure();
  ASSERT_TRUE(response.hasValue()) << response.error();
  ASSERT_NE(response->payloadOf<Kind::fileResponse>(), nullptr);
  EXPECT_EQ(response->payloadOf<Kind::fileResponse>()->requestID.rawValue, first);
  ASSERT_TRUE(client->sendSecure(CompanionSecureMessage::make<Kind::fileBrowse>({{base::Uuid::random()}, "a"})));
  auto listing = client->readSecure();
  ASSERT_TRUE(listing.hasValue()) << listing.error();
  EXPECT_EQ(listing->kind(), Kind::fileListing);
  ASSERT_TRUE(client->sendSecure(
      CompanionSecureMessage::make<Kind::fileManifestRequest>({{base::Uuid::random()}, {"a"}, 4})));
  auto manifest = client->readSecure();
  ASSERT_TRUE(manifest.hasValue()) << manifest.error();
  EXPECT_EQ(manifest->kind(), Kind::fileManifest);
  EXPECT_EQ(server.onMain([&] { return server.fileServer().commandDevices; }),
            std::vector<std::string>{keys.fingerprint});

  // Four at the file server leave the session's other messages flowing.
  server.onMain([&] { server.fileServer().holdsReplies = true; });
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client->sendSecure(fileCommand(base::Uuid::random())));
  ASSERT_TRUE(client->sendSecure(CompanionSecureMessage::ping(6)));
  auto early = client->readSecure();
  ASSERT_TRUE(early.hasValue()) << early.error();
  EXPECT_EQ(*early, CompanionSecureMessage::pong(6));
  server.onMain([&] {
    auto held = std::move(server.fileServer().held);
    server.fileServer().held.clear();
    for (auto& reply : held) reply();
  });
  for (int i = 0; i < 4; ++i) {
    auto answer = client->readSecure();
    ASSERT_TRUE(answer.hasValue()) << answer.error();
    EXPECT_EQ(answer->kind(), Kind::fileResponse);
  }

  // Held at the file server: four are taken, the fifth and the ping wait.
  server.onMain([&] { server.fileServer().holdsReplies = true; });
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->sendSecure(fileCommand(base::Uuid::random())));
  ASSERT_TRUE(client->sendSecure(CompanionSecureMessage::ping(7)));
  ASSERT_TRUE(server.waitUntil([&] { return server.fileServer().held.size() == 4; }));
  // The fifth waits undispatched, and the channel hands nothing behind it over.
  EXPECT_EQ(client->readSecure(std::chrono::milliseconds(300)).error(), "timeout");
  EXPECT_EQ(server.onMain([&] { return server.fileServer().commands.size(); }), 9u) << "the first one and eight";

  // One answer lets the fifth request in; then all of them, and the ping.
  server.onMain([&] {
    auto held = std::move(server.fileServer().held);
    server.fileServer().held.clear();
    server.fileServer().holdsReplies = false;
    for (auto& reply : held) reply();
  });
  int responses = 0;
  bool pong = false;
  while (responses < 5 || !pong) {
    auto next = client->readSecure();
    ASSERT_TRUE(next.hasValue()) << next.error();
    if (next->kind() == Kind::fileResponse) ++responses;
    if (next->kind() == Kind::pong) pong = true;
  }
  EXPECT_EQ(server.onMain([&] { return server.fileServer().commands.size(); }), 10u);
}

// A device's transfers may give way to others' only once it has no session left.
TEST(CompanionFileDispatchEndToEndTest, TheFileServerLearnsWhenADevicesLastSessionEnds) {
  RuntimeTestServer server;
  const PairedDeviceKeys keys = server.addPairedDevice();
  auto first = DeviceClient::connect(server.port());
  auto second = DeviceClient::connect(server.port());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(first->startSession(keys).hasValue());
  ASSERT_TRUE(second->startSession(keys).hasValue());
  auto unauthenticated = DeviceClient::connect(server.port());
  ASSERT_TRUE(unauthenticated);
  unauthenticated.reset();

  first.reset();
  ASSERT_TRUE(second->sendSecure(CompanionSecureMessage::ping(1)));
  ASSERT_TRUE(second->readSecure().hasValue());
  for (int i = 0; i < 2000 && server.sessionCount() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(server.sessionCount(), 1u);
  EXPECT_TRUE(server.onMain([&] { return server.fileServer().departedDevices; }).empty())
      << "the device still has a session";
  second.reset();
  ASSERT_TRUE(server.waitUntil([&] { return !server.fileServer().departedDevices.empty(); }));
  EXPECT_EQ(server.onMain([&] { return server.fileServer().departedDevices; }),
            std::vector<std::string>{keys.fingerprint});
}

// The real file server on its own strand behind the runtime: an upload in
// several pipelined chunks and a listing of what was offered back.
TEST(CompanionFileDispatchEndToEndTest, TheFileServerTakesAnUploadOverTheSecureChannel) {
  TempDir temp;
  const auto folder = temp.path() / "Tandrel Transfers";
  RuntimeTestServer server(RuntimeTestServer::Options{folder});
  const PairedDeviceKeys keys = server.addPairedDevice();
  auto client = DeviceClient::connect(server.port());
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->startSession(keys).hasValue());
  FileTransferDevice device(*client);

  const auto tree = temp.path() / "tree";
  std::filesystem::create_directories(tree / "sub");
  std::ofstream(tree / "sub" / "a.bin", std::ios::binary) << std::string(100'000, 'a');
  std::ofstream(tree / "b.txt") << "bee";
  const auto manifest = FileTransferDevice::uploadManifest(tree, 16'384);
  ASSERT_TRUE(device.prepare(manifest).hasValue());
  for (const auto& item : manifest.items) {
    if (item.kind != "file") continue;
    auto sent = device.sendFile(manifest, item, tree / item.relativePath, 0, 4);
    ASSERT_TRUE(sent.hasValue()) << sent.error();
  }
  auto completed = device.complete(manifest);
  ASSERT_TRUE(completed.hasValue()) << completed.error();
  const auto uploaded = folder / "Incoming" / files::asciiLowercase(manifest.transferID.text());
  EXPECT_EQ(std::filesystem::file_size(uploaded / "sub" / "a.bin"), 100'000u);

  std::filesystem::rename(uploaded, folder / "Shared" / "back");
  ASSERT_TRUE(client->sendSecure(CompanionSecureMessage::make<Kind::fileBrowse>({{base::Uuid::random()}, "back"})));
  auto listing = client->readSecure();
  ASSERT_TRUE(listing.hasValue()) << listing.error();
  const auto* entries = listing->payloadOf<Kind::fileListing>();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->entries.size(), 2u);
  EXPECT_EQ(entries->entries[0].name, "sub");
  EXPECT_EQ(entries->entries[1].name, "b.txt");
}

}  // namespace
}  // namespace tandrel::testing
