// File transfers end to end: the built tandrel-companion in a network
// namespace with a tailnet interface, on a private Xvfb and session bus, and
// a device of its paired list that authenticates and moves a tree of files
// over TCP. Checked with cmp and sha256sum; a companion
// killed with SIGKILL mid-upload resumes from what it had staged.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "base/json.h"
#include "files/transfer_identifiers.h"
#include "support/child_process.h"
#include "support/companion_app_process.h"
#include "support/device_client.h"
#include "support/file_transfer_device.h"
#include "support/netns_lab.h"
#include "support/private_dbus.h"
#include "support/test_environment.h"
#include "support/xvfb_server.h"

namespace tandrel::testing {
namespace {

using protocol::CompanionFileOperation;
using std::chrono::seconds;

constexpr std::int64_t kMiB = 1 << 20;
constexpr const char* kAddress = "100.64.0.7";

// The path is put in single quotes for the shell, so it must not contain one. A failed ASSERT
// leaves only this helper, not the test that called it.
void writeRandomFile(const std::filesystem::path& path, std::int64_t size) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_EQ(runShell("head -c " + std::to_string(size) + " /dev/urandom > '" + path.string() + "'"), 0);
}

// cmp gives 0 only for equal files, so a missing file counts as different too.
bool sameBytes(const std::filesystem::path& a, const std::filesystem::path& b) {
  return runShell("cmp -s '" + a.string() + "' '" + b.string() + "'") == 0;
}

// The tool prints 64 hex digits before the file name. If it prints nothing, the result is empty
// and matches no digest.
std::string sha256sum(const std::filesystem::path& path) {
  std::string output;
  runShell("sha256sum '" + path.string() + "'", &output);
  return output.substr(0, 64);
}

// Prepares the namespace and a paired device but leaves the app stopped, so a test can build its
// files first and start the same app again after a kill. The usual order is startApp, then
// session, then a FileTransferDevice on the client that session returned.
class FileTransferEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TANDREL_REQUIRE_ROOT();
    TANDREL_REQUIRE_TOOL("ip");
    TANDREL_REQUIRE_TOOL("cmp");
    TANDREL_REQUIRE_TOOL("sha256sum");
    xvfb = std::make_unique<XvfbServer>();
    TANDREL_REQUIRE_XVFB(*xvfb);
    ASSERT_TRUE(sessionBus.ok());
    lab = std::make_unique<NetnsLab>("ft");
    ns = lab->add("f");
    ASSERT_TRUE(lab->addTailnetInterface(ns, "tailscale0", {kAddress})) << lab->failures();
    app = std::make_unique<CompanionAppProcess>(TANDREL_COMPANION, temp.path() / "app");
    keys = app->addPairedDevice("Transfer iPad").keys;
  }

  // The app runs inside the namespace, so it has to end before the lab that holds the namespace is
  // taken down.
  void TearDown() override {
    app.reset();
    lab.reset();
  }

  std::filesystem::path incoming() const { return app->transfersFolder() / "Incoming"; }
  std::filesystem::path shared() const { return app->transfersFolder() / "Shared"; }
  std::string log() const { return app->logText(); }

  // The app listening on the tailnet address.
  bool startApp() {
    if (!app->start({ns, xvfb->displayName(), sessionBus.address()})) return false;
    // A started process may not be listening yet; the hello shows that a device can connect.
    const bool listening = !app->waitForHello(ns, kAddress).is_null();
    EXPECT_TRUE(listening) << log();
    return listening;
  }

  // The socket is made on a thread inside the namespace; it stays there.
  std::unique_ptr<DeviceClient> connect(std::uint16_t port) {
    std::string error;
    // setns moves only the thread that calls it, so a short-lived thread enters the namespace and
    // the test thread stays where it was. get() waits for it at once, which keeps the captured
    // references to locals valid.
    auto client = std::async(std::launch::async, [&]() -> std::unique_ptr<DeviceClient> {
                    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
                      error = "cannot enter the namespace";
                      return nullptr;
                    }
                    ::close(fd);
                    return DeviceClient::connectTo(kAddress, port, &error);
                  }).get();
    EXPECT_TRUE(client) << error;
    return client;
  }

  // Gives a client only once the companion has accepted its keys, and null if either the
  // connection or the session fails, so callers must check it.
  std::unique_ptr<DeviceClient> session(std::uint16_t port) {
    auto client = connect(port);
    if (!client) return nullptr;
    auto accepted = client->startSession(keys);
    EXPECT_TRUE(accepted.hasValue()) << accepted.error() << log();
    return accepted ? std::move(client) : nullptr;
  }

  TempDir temp;
  std::unique_ptr<XvfbServer> xvfb;
  PrivateDBus sessionBus;
  std::unique_ptr<NetnsLab> lab;
  std::string ns;
  std::unique_ptr<CompanionAppProcess> app;
  PairedDeviceKeys keys;
};

TEST_F(FileTransferEndToEndTest, UploadsATreeAndDownloadsItBackUnchanged) {
  const auto tree = temp.path() / "tree";
  std::filesystem::create_directories(tree / "sub");
  std::ofstream(tree / "empty").close();
  std::ofstream(tree / "one") << "1";
  // One byte more than the 4 MiB passed to uploadManifest, so the file ends in a chunk of a single
  // byte. The duplicate check further down relies on that.
  writeRandomFile(tree / "sub" / "four", 4 * kMiB + 1);
  writeRandomFile(tree / "sub" / "big", 300 * kMiB);

  ASSERT_TRUE(startApp());
  auto client = session(kDefaultPort);
  ASSERT_TRUE(client);
  FileTransferDevice device(*client);

  const files::WireManifest manifest = FileTransferDevice::uploadManifest(tree, 4 * kMiB);
  auto plan = device.prepare(manifest);
  ASSERT_TRUE(plan.hasValue()) << plan.error();
  for (const auto& item : manifest.items) {
    if (item.kind != "file") continue;
    // The plan gives the offset to start each file from, and nothing of a new transfer is staged
    // yet, so it is 0.
    EXPECT_EQ(plan->at(item.id), 0);
    auto sent = device.sendFile(manifest, item, tree / item.relativePath, 0);
    ASSERT_TRUE(sent.hasValue()) << item.relativePath << ": " << sent.error();
    EXPECT_EQ(*sent, item.byteCount);
  }
  auto completed = device.complete(manifest);
  ASSERT_TRUE(completed.hasValue()) << completed.error();
  // A completed upload lies in Incoming under its transfer ID in lower case; until then the folder
  // has ".partial" at the end.
  const auto uploaded = incoming() / files::asciiLowercase(manifest.transferID.text());
  for (const auto& item : manifest.items) {
    if (item.kind != "file") continue;
    SCOPED_TRACE(item.relativePath);
    EXPECT_TRUE(sameBytes(tree / item.relativePath, uploaded / item.relativePath));
    // The manifest's digest is compared with that of an outside tool, so the check does not rest
    // on the project's own hashing.
    EXPECT_EQ(sha256sum(uploaded / item.relativePath), *item.sha256);
  }

  // Offered back through Shared, the way a user would, and downloaded.
  std::filesystem::rename(uploaded, shared() / "back");
  auto offered = device.requestManifest({"back"}, 4 * kMiB);
  ASSERT_TRUE(offered.hasValue()) << offered.error();
  // A refusal comes as a message inside a successful reply, so it is ruled out before the transfer
  // ID is read.
  ASSERT_FALSE(offered->errorMessage) << *offered->errorMessage;
  // The offer is rebuilt as a manifest because prepare, receiveFile and complete work from one. It
  // keeps the ID and chunk size that the companion chose.
  files::WireManifest download{*offered->transferID, "download", {}, offered->chunkByteCount};
  for (const auto& item : offered->items) {
    download.items.push_back({item.id, item.relativePath,
                              item.kind == protocol::CompanionRemoteFileKind::file ? "file" : "directory",
                              item.byteCount, item.sha256});
  }
  // One item more than was uploaded: the folder "back" itself, which now stands above the tree.
  EXPECT_EQ(download.items.size(), manifest.items.size() + 1);
  ASSERT_TRUE(device.prepare(download).hasValue());
  const auto down = temp.path() / "down";
  for (const auto& item : download.items) {
    if (item.kind != "file") continue;
    SCOPED_TRACE(item.relativePath);
    auto received = device.receiveFile(download, item, down / item.relativePath);
    ASSERT_TRUE(received.hasValue()) << received.error();
    // Removes the shared folder's name to find the source: "back/sub/four" becomes "sub/four".
    const auto original = tree / item.relativePath.substr(std::string("back/").size());
    EXPECT_TRUE(sameBytes(original, down / item.relativePath));
    EXPECT_EQ(sha256sum(down / item.relativePath), *item.sha256);
  }
  ASSERT_TRUE(device.complete(download).hasValue());

  // A duplicate last chunk and a wrong digest each end their upload.
  const files::WireManifest again = FileTransferDevice::uploadManifest(tree, 4 * kMiB);
  // The iterator is dereferenced without a check, which holds because the tree built above
  // contains this file. The reference points into again.items, so the manifest must outlive it.
  const auto& four = *std::find_if(again.items.begin(), again.items.end(),
                                   [](const auto& item) { return item.relativePath == "sub/four"; });
  ASSERT_TRUE(device.prepare(again).hasValue());
  ASSERT_EQ(*device.sendFile(again, four, tree / "sub" / "four", 0), four.byteCount);
  // The whole file is in, so the next offset would be 4,194,305; this sends the last byte again
  // from 4,194,304. The companion refuses it and drops the whole upload: the staging folder is
  // gone, and complete no longer knows the transfer.
  auto duplicate = device.sendFile(again, four, tree / "sub" / "four", four.byteCount - 1);
  EXPECT_EQ(duplicate.error(), "Unexpected transfer offset.");
  const auto staging = incoming() / (files::asciiLowercase(again.transferID.text()) + ".partial");
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_EQ(device.complete(again).error(), "Invalid transfer manifest.");

  const files::WireManifest third = FileTransferDevice::uploadManifest(tree, 4 * kMiB);
  const auto& one = *std::find_if(third.items.begin(), third.items.end(),
                                  [](const auto& item) { return item.relativePath == "one"; });
  ASSERT_TRUE(device.prepare(third).hasValue());
  // The command is built by hand so that the chunk can carry a digest that does not belong to its
  // data. The offset is the expected 0, which leaves the checksum as the reason for the refusal.
  auto wrong = device.command(CompanionFileOperation::sendChunk,
                              {{"transferID", third.transferID.text()}, {"itemID", one.id.text()},
                               {"relativePath", "one"}, {"offset", 0}, {"data", "MQ=="},
                               {"sha256", std::string(64, '0')}});
  EXPECT_EQ(wrong.error(), "Transfer checksum mismatch.");
  EXPECT_FALSE(std::filesystem::exists(incoming() / (files::asciiLowercase(third.transferID.text()) + ".partial")));

  EXPECT_EQ(app->stop(), 0) << log();
}

TEST_F(FileTransferEndToEndTest, AnUploadCutByAKilledCompanionResumesFromTheStagedBytes) {
  const auto tree = temp.path() / "tree";
  writeRandomFile(tree / "movie.bin", 40 * kMiB);
  ASSERT_TRUE(startApp());
  auto client = session(kDefaultPort);
  ASSERT_TRUE(client);
  auto device = std::make_unique<FileTransferDevice>(*client);
  const files::WireManifest manifest = FileTransferDevice::uploadManifest(tree, kMiB);
  const files::WireItem& item = manifest.items.at(0);
  ASSERT_TRUE(device->prepare(manifest).hasValue());
  // The last argument ends this part at 20 MiB, half of the file, and the returned offset confirms
  // it.
  auto sent = device->sendFile(manifest, item, tree / "movie.bin", 0, 4, 20 * kMiB);
  ASSERT_TRUE(sent.hasValue()) << sent.error();
  ASSERT_EQ(*sent, 20 * kMiB);
  // More chunks on their way when the companion dies.
  for (int i = 0; i < 3; ++i) {
    // These start at 20, 21 and 22 MiB and go out without waiting for a receipt, so it is open how
    // many of them the companion stores before it is killed.
    files::WireChunk chunk{manifest.transferID, item.id, item.relativePath, *sent + i * kMiB, {}, {}};
    chunk.data.resize(kMiB);
    std::ifstream(tree / "movie.bin", std::ios::binary)
        .seekg(chunk.offset)
        .read(reinterpret_cast<char*>(chunk.data.data()), kMiB);
    // The digest matches the data, so the companion can accept such a chunk if it gets that far.
    chunk.sha256 = files::hexDigest(base::crypto::sha256(chunk.data));
    ASSERT_TRUE(device->sendCommandBytes(CompanionFileOperation::sendChunk, files::encodeWireReply(chunk)));
  }
  app->kill();
  // The device works through the client it was built on, so it goes first.
  device.reset();
  client.reset();

  // The same app object is started again, so it finds its earlier folder with the staged bytes and
  // the paired device.
  ASSERT_TRUE(startApp());
  client = session(kDefaultPort);
  ASSERT_TRUE(client);
  device = std::make_unique<FileTransferDevice>(*client);
  // The device believes it sent everything; the companion answers what it kept.
  auto plan = device->prepare(manifest, {{item.id, item.byteCount}});
  ASSERT_TRUE(plan.hasValue()) << plan.error();
  const std::int64_t resumeAt = plan->at(item.id);
  // The lower bound is the 20 MiB already acknowledged, and the upper bound adds the three chunks
  // that were under way. If just one of them was stored, the answer is 21 MiB.
  EXPECT_GE(resumeAt, 20 * kMiB) << "every receipted byte was on disk";
  EXPECT_LE(resumeAt, 23 * kMiB);
  // A resume point inside a chunk would mean that part of a chunk had been counted as kept.
  EXPECT_EQ(resumeAt % kMiB, 0);
  auto rest = device->sendFile(manifest, item, tree / "movie.bin", resumeAt);
  ASSERT_TRUE(rest.hasValue()) << rest.error();
  ASSERT_TRUE(device->complete(manifest).hasValue());
  const auto uploaded = incoming() / files::asciiLowercase(manifest.transferID.text()) / "movie.bin";
  // Comparing the whole file covers the join at resumeAt, where a gap or an overlap would show.
  EXPECT_TRUE(sameBytes(tree / "movie.bin", uploaded));
  EXPECT_EQ(sha256sum(uploaded), *item.sha256);
  EXPECT_EQ(app->stop(), 0) << log();
}

}  // namespace
}  // namespace tandrel::testing
