// Registration, chunks and completion of transfers over a real folder.

#include <sys/stat.h>

#include <fstream>

#include "file_server_fixture.h"

namespace tandrel::testing {
namespace {

// 20 × 1,073,741,824 bytes, the largest total a transfer manifest may declare.
constexpr std::int64_t kTwentyGiB = 21'474'836'480;

// The plan holds a flat list of id, offset, id, offset, so the search moves by two and returns the
// value after the matching id. The bound i + 1 keeps that value inside the list. A missing id
// records a failure and gives -1, which is not an accepted offset.
std::int64_t offsetOf(const base::Json& plan, const base::Uuid& id) {
  const auto& offsets = plan.at("acceptedOffsets");
  for (std::size_t i = 0; i + 1 < offsets.size(); i += 2) {
    if (offsets[i] == id.text()) return offsets[i + 1].get<std::int64_t>();
  }
  ADD_FAILURE() << "no offset for " << id.text() << " in " << plan.dump();
  return -1;
}

TEST_F(FileServerTest, ManifestValidationKeepsTheLimitsAndRefusesAHugeByteCountWithoutOverflow) {
  // The random part keeps paths different even for items of the same size, so that no case fails
  // as a duplicate by accident. The digest only has the right form; no content is sent in this
  // test.
  auto item = [](std::int64_t byteCount) { return Item{"f" + std::to_string(byteCount) + base::Uuid::random().text(), "file", byteCount, std::string(64, 'e')}; };
  struct Case {
    const char* name;
    std::vector<Item> items;
    std::int64_t chunk;
    bool passes;
  };
  std::vector<Item> twenty;
  // Each of the twenty items is 1 GiB, which brings the sum exactly to the limit, and the extra
  // item below goes one byte over it.
  for (int i = 0; i < 20; ++i) twenty.push_back(item(kTwentyGiB / 20));
  std::vector<Item> twentyAndOne = twenty;
  twentyAndOne.push_back(item(1));
  Item sameID = item(1);
  // The copy keeps the id, and its path is then changed, so the id is the one thing the two items
  // share.
  Item duplicate = sameID;
  duplicate.path += "x";
  // Each case changes one thing in an otherwise valid manifest. With INT64_MAX after one byte, a
  // plain sum would overflow before it could be compared with the limit, so the size has to be
  // checked before it is added. The two forms of é are the single character c3 a9 and an e
  // followed by the accent cc 81; they count as the same path, while Same and same count as two.
  const Case cases[] = {
      {"chunk 0", {item(1)}, 0, false},
      {"chunk 4 MiB + 1", {item(1)}, 4'194'305, false},
      {"chunk 1", {item(1)}, 1, true},
      {"chunk 4 MiB", {item(1)}, 4'194'304, true},
      {"no items", {}, 4, false},
      {"20 GiB exactly", twenty, 4, true},
      {"20 GiB and one byte", twentyAndOne, 4, false},
      {"INT64_MAX after one byte", {item(1), item(std::numeric_limits<std::int64_t>::max())}, 4, false},
      {"INT64_MAX alone", {item(std::numeric_limits<std::int64_t>::max())}, 4, false},
      {"negative size", {item(-1)}, 4, false},
      {"duplicate id", {sameID, duplicate}, 4, false},
      {"duplicate path", {fileItem("same", "a"), fileItem("same", "b")}, 4, false},
      {"paths differing by case", {fileItem("Same", "a"), fileItem("same", "b")}, 4, true},
      {"same path in NFC and NFD", {fileItem("caf\xc3\xa9", "a"), fileItem("cafe\xcc\x81", "b")}, 4, false},
      {"folder with a size", {{"d", "directory", 1, std::nullopt}}, 4, false},
      {"folder with a digest", {{"d", "directory", 0, std::string(64, 'a')}}, 4, false},
      {"file without digest", {{"f", "file", 1, std::nullopt}}, 4, false},
      {"digest of 63", {{"f", "file", 1, std::string(63, 'a')}}, 4, false},
      {"digest with g", {{"f", "file", 1, std::string(63, 'a') + "g"}}, 4, false},
      {"digest in upper case", {{"f", "file", 1, std::string(64, 'A')}}, 4, true},
      {"unknown kind", {{"f", "symlink", 0, std::nullopt}}, 4, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = base::Uuid::random();
    auto result = prepare(prepareJson(manifestJson(id, "upload", c.items, c.chunk)));
    EXPECT_EQ(result.ok(), c.passes) << result.error;
    if (!c.passes) {
      EXPECT_EQ(result.error, "Invalid transfer manifest.");
      // The manifest is checked as a whole before anything is created, so a refused upload leaves
      // no staging folder.
      EXPECT_FALSE(std::filesystem::exists(incoming() / (files::asciiLowercase(id.text()) + ".partial")));
    }
    // Gives back the device's place for the cases that passed. For a refused id there is nothing
    // to cancel, and that is accepted too.
    cancel(id);
  }
  // 20,000 items pass, one more does not.
  std::vector<Item> many;
  // Counting from 0 to 20,000 makes 20,001 items. Folders are used because they need neither size
  // nor digest.
  for (int i = 0; i < 20'001; ++i) many.push_back(folderItem("d" + std::to_string(i)));
  EXPECT_EQ(prepare(prepareJson(manifestJson(base::Uuid::random(), "download", many))).error,
            "Invalid transfer manifest.");
  // Download manifests have the same 20 GiB limit.
  ensureFolders();
  writeFile(shared() / "a", "a");
  std::vector<Item> downloads{{"a", "file", kTwentyGiB, std::string(64, 'a')}};
  // The file on disk holds one byte while the manifest claims 20 GiB. Preparing a download passes
  // all the same, because the limits are checked against the declared size.
  EXPECT_TRUE(prepare(prepareJson(manifestJson(base::Uuid::random(), "download", downloads))).ok());
  downloads[0].byteCount += 1;
  EXPECT_EQ(prepare(prepareJson(manifestJson(base::Uuid::random(), "download", downloads))).error,
            "Invalid transfer manifest.");
  EXPECT_EQ(prepare(prepareJson(manifestJson(base::Uuid::random(), "sideways", {fileItem("a", "a")}))).error,
            "Invalid transfer manifest.");
  // An unacceptable path has its own text, the same one that listings use, and is not folded into
  // the general manifest error.
  EXPECT_EQ(prepare(prepareJson(manifestJson(base::Uuid::random(), "upload", {fileItem("../a", "a")}))).error,
            "Unsafe transfer path.");
  // A request that does not decode carries the decoder's complaint.
  base::Json odd = prepareJson(manifestJson(base::Uuid::random(), "upload", {fileItem("a", "a")}));
  // Three entries cannot form pairs of id and offset: the last id has no offset.
  odd["requestedOffsets"] = base::Json::array({base::Uuid::random().text(), 1, base::Uuid::random().text()});
  auto refused = prepare(odd);
  EXPECT_FALSE(refused.ok());
  // Only the name of the field is checked, as the rest of the message is the decoder's own
  // wording.
  EXPECT_NE(refused.error.find("requestedOffsets"), std::string::npos) << refused.error;
}

TEST_F(FileServerTest, AnUploadResumesFromTheStagedLengthAndAfterARestart) {
  const auto id = base::Uuid::random();
  const std::string content(1000, 'r');
  Item file = fileItem("docs/report.bin", content);
  // With chunks of 300 bytes the 1,000 bytes need four: three full ones and a last one of 100.
  const base::Json manifest = manifestJson(id, "upload", {folderItem("docs"), file}, 300);
  ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 0, content.substr(0, 300))).ok());
  // The staging folder is the lower-case transfer id with .partial added, and below it the file
  // already has its final relative path.
  const auto staged = incoming() / (files::asciiLowercase(id.text()) + ".partial") / "docs" / "report.bin";
  ASSERT_EQ(std::filesystem::file_size(staged), 300u);

  struct Case {
    const char* name;
    std::optional<std::int64_t> requested;
    std::int64_t accepted;
  };
  // Each case starts from 300 staged bytes.
  const Case cases[] = {{"ahead of the staged bytes", 500, 300}, {"behind them", 200, 200}, {"no entry", std::nullopt, 0}};
  // The accepted offset is the smaller of what the device asks for and what is staged: 500 against
  // 300 gives 300, 200 against 300 gives 200, and no request counts as 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<base::Uuid, std::int64_t>> offsets;
    if (c.requested) offsets.emplace_back(file.id, *c.requested);
    // A new instance, as after a restart: only the staging folder is left.
    transfers = makeTransfers();
    auto plan = prepare(prepareJson(manifest, offsets));
    ASSERT_TRUE(plan.ok()) << plan.error;
    EXPECT_EQ(offsetOf(*plan.reply, file.id), c.accepted);
    // The staged file is cut back to the accepted offset. Longer leftovers would no longer match
    // the position at which the next chunk is written.
    EXPECT_EQ(std::filesystem::file_size(staged), static_cast<std::uintmax_t>(c.accepted));
    // Sends the part that was cut off, so that the next case finds 300 bytes again. For an
    // accepted offset of 200 these are the bytes from 200 to 299.
    if (c.accepted < 300) {
      ASSERT_TRUE(send(chunkJson(id, file, c.accepted, content.substr(static_cast<std::size_t>(c.accepted),
                                                                      static_cast<std::size_t>(300 - c.accepted))))
                      .ok());
    }
  }
  // A negative offset is not treated as 0. It fails the request, and the bytes staged so far are
  // lost with it.
  EXPECT_EQ(prepare(prepareJson(manifest, {{file.id, -1}})).error, "Unexpected transfer offset.");
  EXPECT_FALSE(std::filesystem::exists(staged.parent_path())) << "a broken prepare discards the staging folder";

  ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
  // The last round starts at 900, where substr returns just the remaining 100 bytes.
  for (std::size_t offset = 0; offset < content.size(); offset += 300) {
    ASSERT_TRUE(send(chunkJson(id, file, static_cast<std::int64_t>(offset), content.substr(offset, 300))).ok());
  }
  ASSERT_TRUE(complete(id, checksumOf(manifest)).ok());
  // Completion leaves the files under the same lower-case id without the .partial suffix.
  const auto completed = incoming() / files::asciiLowercase(id.text());
  EXPECT_EQ(readFile(completed / "docs" / "report.bin"), content);
  EXPECT_FALSE(std::filesystem::exists(completed.string() + ".partial"));
  // The finished folder blocks its id for good: preparing it again is refused, and the check below
  // shows that no new staging folder is made on the way.
  EXPECT_EQ(prepare(prepareJson(manifest)).error, "A completed transfer already exists at this destination.");
  EXPECT_FALSE(std::filesystem::exists(completed.string() + ".partial"));
}

// Gives every number a device id of its own; 3 becomes D3 followed by nine pairs of zeros.
std::string deviceNumbered(int number) { return "D" + std::to_string(number) + ":00:00:00:00:00:00:00:00:00"; }

// The default argument is evaluated at every call, so each manifest gets a fresh transfer id
// unless one is passed in.
base::Json smallUpload(const base::Uuid& id = base::Uuid::random()) {
  return manifestJson(id, "upload", {fileItem("f", "x")});
}

// Reads the id back from the manifest and lowers its case, as the server does when it names the
// folder.
std::filesystem::path stagingOf(const std::filesystem::path& incoming, const base::Json& manifest) {
  return incoming / (files::asciiLowercase(manifest["transferID"].get<std::string>()) + ".partial");
}

TEST_F(FileServerTest, EightTransfersPerDeviceAndTheNinthRefusedWithoutStaging) {
  std::vector<base::Json> manifests;
  for (int i = 0; i < 8; ++i) {
    manifests.push_back(smallUpload());
    ASSERT_TRUE(prepare(prepareJson(manifests.back()), kDeviceA).ok());
  }
  const auto ninth = base::Uuid::random();
  // The device already has its eight places filled. The refusal comes before the staging folder
  // would be created.
  EXPECT_EQ(prepare(prepareJson(smallUpload(ninth)), kDeviceA).error, "The transfer exceeds the allowed quotas.");
  EXPECT_FALSE(std::filesystem::exists(incoming() / (files::asciiLowercase(ninth.text()) + ".partial")));
  // An id that is already registered to the device keeps its place and does not need a ninth one.
  EXPECT_TRUE(prepare(prepareJson(manifests[1]), kDeviceA).ok()) << "preparing a registered id again";
  // Another device's abandoned transfers leave this one its own eight.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(prepare(prepareJson(smallUpload()), kDeviceB).ok()) << i;
  EXPECT_TRUE(cancel(base::Uuid::random()).ok()) << "an unknown id";
  // Cancelling one of the eight frees a place, which lets the ninth transfer in on the last line.
  ASSERT_TRUE(cancel(base::Uuid::parse(manifests[1]["transferID"].get<std::string>()).value()).ok());
  EXPECT_TRUE(prepare(prepareJson(smallUpload(ninth)), kDeviceA).ok());
}

TEST_F(FileServerTest, WhenAllPlacesAreTakenADeviceThatLeftGivesWayButKeepsItsStaging) {
  // Eight devices with eight transfers each fill the 64 places.
  std::vector<base::Json> first;
  for (int device = 0; device < 8; ++device) {
    for (int i = 0; i < 8; ++i) {
      const auto manifest = smallUpload();
      ASSERT_TRUE(prepare(prepareJson(manifest), deviceNumbered(device)).ok());
      // Device 0 is the one that will leave, so its manifests are kept for the steps below.
      if (device == 0) first.push_back(manifest);
    }
  }
  ASSERT_EQ(transfers->registeredTransferCount(), 64u);
  Item sent = fileItem("f", "x");
  // The manifest made by smallUpload holds a random item id. The Item built here must take it
  // over, or the chunk would name an unknown item.
  sent.id = base::Uuid::parse(first[0]["items"][0]["id"].get<std::string>()).value();
  const auto sentID = base::Uuid::parse(first[0]["transferID"].get<std::string>()).value();
  ASSERT_TRUE(send(chunkJson(sentID, sent, 0, "x"), deviceNumbered(0)).ok());
  // Device 8 has no transfers of its own, so it is the total of 64 that refuses it and not the
  // limit of eight per device.
  EXPECT_EQ(prepare(prepareJson(smallUpload()), deviceNumbered(8)).error, "The transfer exceeds the allowed quotas.")
      << "every device still has its session";

  // From here on the registrations of device 0 may be given up when another device needs a place.
  // Leaving alone removes none of them; that happens in the prepare that follows.
  transfers->deviceLeft(deviceNumbered(0));
  ASSERT_TRUE(prepare(prepareJson(smallUpload()), deviceNumbered(8)).ok());
  // One registration went and one came, so the total is unchanged.
  EXPECT_EQ(transfers->registeredTransferCount(), 64u);
  // The oldest registration went; its staging is still there to resume.
  EXPECT_EQ(std::filesystem::file_size(stagingOf(incoming(), first[0]) / "f"), 1u);
  // The server no longer knows the transfer, although its byte is still staged. Chunks are refused
  // until the device prepares it again.
  EXPECT_EQ(send(chunkJson(sentID, sent, 0, "x"), deviceNumbered(0)).error, "Invalid transfer chunk.");
  // The device is back: nothing of its own gives way any more.
  EXPECT_EQ(prepare(prepareJson(first[0]), deviceNumbered(0)).error, "The transfer exceeds the allowed quotas.");
  // Device 0 has been heard from again, so its seven remaining transfers are protected once more
  // and device 9 finds nothing that could give way.
  EXPECT_EQ(prepare(prepareJson(smallUpload()), deviceNumbered(9)).error, "The transfer exceeds the allowed quotas.");
  // Frees one of the 64 places, which is what the retry of the first manifest needs.
  ASSERT_TRUE(cancel(base::Uuid::parse(first[1]["transferID"].get<std::string>()).value(), deviceNumbered(0)).ok());
  auto resumed = prepare(prepareJson(first[0], {{sent.id, 1}}), deviceNumbered(0));
  ASSERT_TRUE(resumed.ok()) << resumed.error;
  EXPECT_EQ(offsetOf(*resumed.reply, sent.id), 1) << "resumed from the staged byte";
  // The file is one byte long and that byte was staged before the registration was lost, so the
  // transfer completes without sending anything again.
  EXPECT_TRUE(complete(sentID, checksumOf(first[0]), deviceNumbered(0)).ok());
}

TEST_F(FileServerTest, ChunksAreAcceptedInOrderAndAFaultyOneEndsTheUpload) {
  const std::string content = "0123456789";
  Item file = fileItem("ten.bin", content);
  Item folder = folderItem("sub");
  struct Step {
    std::int64_t offset;
    std::string data;
    // Left empty, the right digest for the data is sent.
    std::optional<std::string> digest;
    std::string error;  // empty: accepted
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    // Whether the upload is over after the last step, with its registration and staging folder
    // gone.
    bool tornDown;
  };
  // sha256Hex writes lower case, so the digest is raised here to show that the comparison ignores
  // case.
  const std::string upper = [&] {
    std::string text = sha256Hex("0123");
    for (char& c : text) c = static_cast<char>(std::toupper(c));
    return text;
  }();
  // The file has 10 bytes and the chunk size is 4, so a correct upload sends 4, 4 and 2 bytes. In
  // "past the end" the last chunk fits the chunk size but would reach byte 12. Two different texts
  // separate a chunk that is malformed from one that arrives at the wrong position.
  const Case cases[] = {
      {"whole file", {{0, "0123", {}, ""}, {4, "4567", {}, ""}, {8, "89", {}, ""}}, false},
      {"past the end", {{0, "0123", {}, ""}, {4, "4567", {}, ""}, {8, "89ab", {}, "Invalid transfer chunk."}}, true},
      {"duplicate chunk", {{0, "0123", {}, ""}, {4, "4567", {}, ""}, {4, "4567", {}, "Unexpected transfer offset."}}, true},
      {"gap", {{4, "4567", {}, "Unexpected transfer offset."}}, true},
      {"larger than the chunk size", {{0, "01234", {}, "Invalid transfer chunk."}}, true},
      {"empty", {{0, "", {}, "Invalid transfer chunk."}}, true},
      {"negative offset", {{-1, "0", {}, "Invalid transfer chunk."}}, true},
      {"wrong digest", {{0, "0123", sha256Hex("other"), "Transfer checksum mismatch."}}, true},
      {"upper-case digest", {{0, "0123", upper, ""}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = base::Uuid::random();
    ASSERT_TRUE(prepare(prepareJson(manifestJson(id, "upload", {folder, file}, 4))).ok());
    for (const auto& step : c.steps) {
      auto result = send(chunkJson(id, file, step.offset, step.data, step.digest));
      EXPECT_EQ(result.error, step.error);
      if (result.ok()) {
        // The reply names where the next chunk has to start: a chunk of 4 bytes at offset 4 gives
        // 8.
        EXPECT_EQ(result.reply->at("acceptedNextOffset"), step.offset + static_cast<std::int64_t>(step.data.size()));
        EXPECT_EQ(result.reply->at("sha256"), sha256Hex(step.data)) << "lower case";
        EXPECT_EQ(result.reply->at("itemID"), file.id.text());
      }
    }
    const bool staged = std::filesystem::exists(incoming() / (files::asciiLowercase(id.text()) + ".partial"));
    // A chunk that reached its transfer and proved faulty takes the staged data with it, so the
    // device has to prepare again and start over.
    EXPECT_EQ(staged, !c.tornDown);
    // A torn-down transfer is unregistered: its next chunk is a routing failure.
    const auto next = send(chunkJson(id, file, 0, "0123"));
    // A transfer that is still registered refuses this chunk as well, because bytes at offset 0
    // have already been accepted.
    EXPECT_EQ(next.ok(), false);
    if (c.tornDown) {
      EXPECT_EQ(next.error, "Invalid transfer chunk.");
    }
    cancel(id);
  }
  // Routing failures leave the transfer as it was.
  const auto id = base::Uuid::random();
  // The chunks below that cannot be assigned to a file, or arrive while the transfer is suspended,
  // are turned away before they touch it. This one registration therefore has to survive all of
  // them and still accept its first chunk afterwards.
  ASSERT_TRUE(prepare(prepareJson(manifestJson(id, "upload", {folder, file}, 4))).ok());
  // The item exists in the manifest, but a folder takes no data.
  EXPECT_EQ(send(chunkJson(id, folder, 0, "x")).error, "Invalid transfer chunk.");
  // The id matches and the path does not; both have to name the same item.
  EXPECT_EQ(send(chunkJson(id, file, 0, "0123", std::nullopt, "other.bin")).error, "Invalid transfer chunk.");
  EXPECT_EQ(send(chunkJson(base::Uuid::random(), file, 0, "0123")).error, "Invalid transfer chunk.");
  ASSERT_TRUE(suspend(id, true).ok());
  EXPECT_EQ(send(chunkJson(id, file, 0, "0123")).error, "Transfert suspendu.");
  ASSERT_TRUE(suspend(id, false).ok());
  // Offset 0 is still the expected one, which shows that none of the refused chunks was written or
  // counted.
  EXPECT_TRUE(send(chunkJson(id, file, 0, "0123")).ok());
  base::Json badData = chunkJson(id, file, 4, "4567");
  // The text is not base64, so the request fails while it is being decoded, before any transfer is
  // looked up.
  badData["data"] = "not base64!";
  EXPECT_FALSE(send(badData).ok());
  EXPECT_TRUE(send(chunkJson(id, file, 4, "4567")).ok()) << "a chunk that does not decode changes nothing";
}

TEST_F(FileServerTest, ACompletionChecksTheManifestChecksumEveryFileAndNeverReplacesAFolder) {
  const std::string content = "payload";
  Item file = fileItem("a.txt", content);
  // Prepares the upload and sends all of its content in one chunk, so only the completion is left
  // for each case. It returns the manifest, from which the caller computes the checksum.
  auto upload = [&](const base::Uuid& id, const Item& item) {
    base::Json manifest = manifestJson(id, "upload", {item});
    EXPECT_TRUE(prepare(prepareJson(manifest)).ok());
    EXPECT_TRUE(send(chunkJson(id, item, 0, content)).ok());
    return manifest;
  };
  const auto staging = [&](const base::Uuid& id) { return incoming() / (files::asciiLowercase(id.text()) + ".partial"); };

  const auto wrongSum = base::Uuid::random();
  upload(wrongSum, file);
  // A wrong manifest checksum ends the transfer and removes its staging folder, although the files
  // themselves arrived intact.
  EXPECT_EQ(complete(wrongSum, std::string(64, '0')).error, "The manifest checksum is incorrect.");
  EXPECT_FALSE(std::filesystem::exists(staging(wrongSum)));

  const auto wrongDigest = base::Uuid::random();
  Item lying = file;
  // The chunk still carries the right digest for its own data, so sending works. Only the digest
  // of the whole file in the manifest is wrong, and both texts have 7 bytes, so hashing the staged
  // file is what reveals it.
  lying.sha256 = sha256Hex("PAYLOAD");
  const base::Json lyingManifest = upload(wrongDigest, lying);
  EXPECT_EQ(complete(wrongDigest, checksumOf(lyingManifest)).error, "Transfer checksum mismatch.");
  EXPECT_FALSE(std::filesystem::exists(staging(wrongDigest)));
  // The failed completion removed the registration, so a second try with the same checksum finds
  // no transfer.
  EXPECT_EQ(complete(wrongDigest, checksumOf(lyingManifest)).error, "Invalid transfer manifest.") << "ended";

  const auto shortened = base::Uuid::random();
  const base::Json shortManifest = upload(shortened, file);
  // Shortens the staged file from 7 to 3 bytes without the server's knowledge. Completion has to
  // look at the file on disk and not only at the offset it has counted.
  std::filesystem::resize_file(staging(shortened) / "a.txt", 3);
  EXPECT_EQ(complete(shortened, checksumOf(shortManifest)).error, "Unexpected transfer offset.");

  // An empty folder that appeared at the destination is not replaced.
  const auto raced = base::Uuid::random();
  const base::Json racedManifest = upload(raced, file);
  // The folder appears after the upload was prepared, so the check made at that time cannot catch
  // it. A plain rename on Linux would silently replace an empty folder, which is why this case
  // uses one.
  std::filesystem::create_directories(incoming() / files::asciiLowercase(raced.text()));
  EXPECT_EQ(complete(raced, checksumOf(racedManifest)).error, "A completed transfer already exists at this destination.");
  // The upload is given up here as well, and its staged files are removed.
  EXPECT_FALSE(std::filesystem::exists(staging(raced)));

  // Complete works while suspended, with the checksum in upper case.
  const auto good = base::Uuid::random();
  const base::Json goodManifest = upload(good, file);
  // Suspending holds back chunks but not the completion of a transfer that has all its data.
  ASSERT_TRUE(suspend(good, true).ok());
  std::string upper = checksumOf(goodManifest);
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto done = complete(good, upper);
  ASSERT_TRUE(done.ok()) << done.error;
  EXPECT_EQ(*done.reply, (base::Json{{"accepted", true}}));
  EXPECT_EQ(readFile(incoming() / files::asciiLowercase(good.text()) / "a.txt"), content);
}

TEST_F(FileServerTest, ATransferBelongsToTheDeviceThatPreparedIt) {
  const auto id = base::Uuid::random();
  Item file = fileItem("a.txt", "abcd");
  const base::Json manifest = manifestJson(id, "upload", {file});
  ASSERT_TRUE(prepare(prepareJson(manifest), kDeviceA).ok());
  ASSERT_TRUE(send(chunkJson(id, file, 0, "ab"), kDeviceA).ok());
  // The other device sees no such transfer and changes nothing.
  EXPECT_EQ(send(chunkJson(id, file, 2, "cd"), kDeviceB).error, "Invalid transfer chunk.");
  EXPECT_EQ(complete(id, checksumOf(manifest), kDeviceB).error, "Invalid transfer manifest.");
  // Knowing the id and the whole manifest is not enough to take over the transfer.
  EXPECT_EQ(prepare(prepareJson(manifest), kDeviceB).error, "Invalid transfer manifest.");
  // Suspend and cancel answer other devices with success, as they do for an unknown id, but have
  // no effect. The staged file and the next chunk from device A prove it.
  EXPECT_TRUE(suspend(id, true, kDeviceB).ok());
  EXPECT_TRUE(cancel(id, kDeviceB).ok());
  EXPECT_TRUE(std::filesystem::exists(incoming() / (files::asciiLowercase(id.text()) + ".partial") / "a.txt"));
  ASSERT_TRUE(send(chunkJson(id, file, 2, "cd"), kDeviceA).ok()) << "neither suspended nor cancelled";
  EXPECT_TRUE(complete(id, checksumOf(manifest), kDeviceA).ok());
}

TEST_F(FileServerTest, AChunkNamingTheItemInAnotherNormalizationFormWritesTheManifestsFile) {
  const auto id = base::Uuid::random();
  const std::string nfc = "caf\xc3\xa9.txt";
  const std::string nfd = "cafe\xcc\x81.txt";
  Item file = fileItem(nfc, "latte");
  const base::Json manifest = manifestJson(id, "upload", {file});
  ASSERT_TRUE(prepare(prepareJson(manifest)).ok());
  // The manifest holds the composed é and the chunk spells it as e with a combining accent. The
  // paths are compared in one canonical form, so the chunk finds its item.
  auto receipt = send(chunkJson(id, file, 0, "latte", std::nullopt, nfd));
  ASSERT_TRUE(receipt.ok()) << receipt.error;
  ASSERT_TRUE(complete(id, checksumOf(manifest)).ok());
  const auto completed = incoming() / files::asciiLowercase(id.text());
  // The file is stored under the manifest's spelling. Using the chunk's spelling could create a
  // second file where names are compared byte by byte, and completion would miss the first.
  EXPECT_EQ(readFile(completed / nfc), "latte");
  EXPECT_FALSE(std::filesystem::exists(completed / nfd));
}

TEST_F(FileServerTest, DownloadChunksAreReadAsTheFileIsNow) {
  ensureFolders();
  // 5,000,000 bytes are more than the 4,194,304 of a single chunk, so the upper limit on a read
  // can be seen.
  const std::string content(5'000'000, 'd');
  writeFile(shared() / "big.bin", content);
  auto built = transfers->makeManifest({protocol::CompanionRequestID{base::Uuid::random()}, {"big.bin"}, 4'194'304});
  ASSERT_FALSE(built.errorMessage);
  // Path, size, digest and id are taken over from the server's own manifest, as a device does that
  // starts a download from it.
  Item item{"big.bin", "file", static_cast<std::int64_t>(content.size()), *built.items[0].sha256, built.items[0].id};
  const base::Json manifest = manifestJson(*built.transferID, "download", {item});
  // An offset may equal the file's size but not exceed it.
  EXPECT_EQ(prepare(prepareJson(manifest, {{item.id, item.byteCount + 1}})).error, "Unexpected transfer offset.");
  auto plan = prepare(prepareJson(manifest, {{item.id, item.byteCount}}));
  ASSERT_TRUE(plan.ok()) << plan.error;
  // Asking from the very end is accepted and returned unchanged, which is how a device reports a
  // file it already has in full.
  EXPECT_EQ(offsetOf(*plan.reply, item.id), item.byteCount);
  auto request = [&](std::int64_t offset, std::int64_t maximum) {
    return base::Json{{"transferID", built.transferID->text()}, {"itemID", item.id.text()},
                      {"relativePath", item.path}, {"offset", offset}, {"maximumByteCount", maximum}};
  };
  struct Case {
    std::int64_t offset;
    std::int64_t maximum;
    std::size_t read;
  };
  // The requested maximum is brought into the range from 1 to the manifest's chunk size: 0 and -5
  // both read one byte, and 9,000,000 reads 4,194,304. The last case is limited by the file
  // instead, as only 10 bytes remain after 4,999,990.
  for (const Case& c : {Case{0, 0, 1}, Case{0, -5, 1}, Case{0, 10, 10}, Case{0, 9'000'000, 4'194'304},
                        Case{4'999'990, 4'194'304, 10}}) {
    SCOPED_TRACE(c.maximum);
    auto chunk = receive(request(c.offset, c.maximum));
    ASSERT_TRUE(chunk.ok()) << chunk.error;
    auto data = base::base64Decode(chunk.reply->at("data").get<std::string>());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), c.read);
    // The digest covers the decoded bytes, not their base64 text.
    EXPECT_EQ(chunk.reply->at("sha256"), files::hexDigest(base::crypto::sha256(*data)));
    EXPECT_EQ(chunk.reply->at("offset"), c.offset);
  }
  // Reading at the end has nothing to return and is refused, although the same offset was accepted
  // when the download was prepared.
  EXPECT_EQ(receive(request(item.byteCount, 10)).error, "Unexpected transfer offset.");
  EXPECT_EQ(receive(request(-1, 10)).error, "Invalid transfer chunk.");
  // A file that went away: the system's words, without the folder's path.
  std::filesystem::remove(shared() / "big.bin");
  // The transfer is still registered, but the file is opened again for the request, so its removal
  // shows at once.
  const auto gone = receive(request(0, 10));
  EXPECT_EQ(gone.error, "No such file or directory");
  EXPECT_EQ(gone.error.find(temp.path().string()), std::string::npos);
  // Completing a download does not need the file any more. The checksum of the manifest is enough.
  ASSERT_TRUE(complete(*built.transferID, checksumOf(manifest)).ok());
  EXPECT_EQ(receive(request(0, 10)).error, "Invalid transfer chunk.") << "completed downloads are unregistered";
}

TEST_F(FileServerTest, TheManifestChecksumIsWhatPythonComputesOverTheSameManifest) {
  TANDREL_REQUIRE_TOOL(std::string("/usr/bin/python3"));
  // The paths hold what JSON writers tend to escape differently: quotes, a backslash, control
  // characters, slashes, characters outside ASCII and DEL. One difference in a single byte would
  // change the checksum.
  const std::vector<std::string> paths = {"docs/a.txt", "quote\"and\\backslash", "tab\there\nnewline\x01\x1f",
                                          "caf\xc3\xa9/\xe2\x82\xac \xf0\x9f\x98\x80", "del\x7f"};
  std::vector<Item> items{folderItem("docs")};
  // The digests are in upper case on purpose. They enter the checksum as they were sent, unlike
  // the ids, which are brought into one form.
  for (const auto& path : paths) items.push_back({path, "file", 3, std::string(64, 'A')});
  const auto id = base::Uuid::random();
  base::Json manifest = manifestJson(id, "upload", items, 65536);
  // The device may send ids in lower case; the checksum is over upper case.
  manifest["transferID"] = files::asciiLowercase(id.text());
  for (auto& item : manifest["items"]) item["id"] = files::asciiLowercase(item["id"].get<std::string>());
  std::string ours = checksumOf(manifest);

  base::Json upper = manifest;
  upper["transferID"] = id.text();
  for (auto& item : upper["items"]) item["id"] = base::Uuid::parse(item["id"].get<std::string>())->text();
  // The same manifest with upper-case and with lower-case ids gives one checksum, since decoding
  // turns the ids into UUIDs and writing them out uses upper case.
  EXPECT_EQ(checksumOf(upper), ours);

  const auto file = temp.path() / "manifest.json";
  std::ofstream(file) << upper.dump();
  std::string python;
  // Spells out the canonical form independently of the server: keys sorted, no spaces, UTF-8 left
  // unescaped, and every slash written as \/. The manifest given to Python has upper-case ids,
  // because Python does not change them.
  ASSERT_EQ(runShell("/usr/bin/python3 -c 'import json,hashlib,sys\n"
                     "m=json.load(open(sys.argv[1],encoding=\"utf-8\"))\n"
                     "t=json.dumps(m,sort_keys=True,separators=(\",\",\":\"),ensure_ascii=False).replace(\"/\",\"\\\\/\")\n"
                     "print(hashlib.sha256(t.encode(\"utf-8\")).hexdigest())' " + file.string(),
                     &python),
            0);
  EXPECT_EQ(python.substr(0, 64), ours);

  // Registered with lower-case ids (a backslash is no path of ours), it
  // completes with the checksum over the upper-case form.
  base::Json registrable = manifest;
  // Index 0 is the folder docs and index 1 docs/a.txt, so index 2 is the path with the backslash,
  // which preparation would refuse. The same entry is removed from both forms so that they stay
  // equal.
  registrable["items"].erase(2);
  base::Json registrableUpper = upper;
  registrableUpper["items"].erase(2);
  auto prepared = prepare(prepareJson(registrable));
  ASSERT_TRUE(prepared.ok()) << prepared.error;
  ours = checksumOf(registrableUpper);
  // No bytes were sent for the files, which claim 3 each, so completion must fail. It fails at the
  // size, which is checked after the checksum; a wrong checksum would have given the manifest
  // error instead.
  EXPECT_EQ(complete(id, ours).error, "Unexpected transfer offset.") << "the checksum itself was accepted";
}

}  // namespace
}  // namespace tandrel::testing
