// The file server's queue: work runs there, results come back on the main
// executor, never inside the call.

#include "files/companion_file_server.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/large_buffer_pool.h"
#include "base/manual_executor.h"
#include "platform/linuxfs/linux_companion_file_server.h"
#include "support/test_environment.h"

namespace tandrel::testing {
namespace {

// The server over a scratch folder, its queue and the main executor on one
// virtual time.
struct ServerOnManualQueues {
  // Members are built from top to bottom and destroyed in reverse. The server therefore goes
  // first, while the executors it was given and the folder are still there, and scheduler has to
  // stand above the two references taken from it.
  TempDir temp;
  base::ManualScheduler scheduler;
  base::ManualExecutor& queue = scheduler.makeExecutor();
  base::ManualExecutor& main = scheduler.makeExecutor();
  std::shared_ptr<files::CompanionFileServer> server =
      platform::makeLinuxCompanionFileServer(queue, main, temp.path() / "Tandrel Transfers");
};

// The cancel payload parses as JSON but its transferID is no UUID, so this request ends in an
// error, while the browse beside it succeeds. Both kinds of answer must take the same way back.
TEST(CompanionFileServerTest, RunsOnItsQueueAndAnswersOnTheMainExecutor) {
  ServerOnManualQueues rig;
  auto& [temp, scheduler, queue, main, server] = rig;
  int answers = 0;
  protocol::CompanionFileCommand command{{base::Uuid::random()}, protocol::CompanionFileOperation::cancel,
                                         base::toBytes("{\"transferID\":\"not an id\"}")};
  server->handle("AA", command, [&](protocol::CompanionFileResponse response) {
    EXPECT_TRUE(rig.main.isCurrent());
    EXPECT_EQ(response.requestID, command.requestID);
    EXPECT_FALSE(response.payload);
    EXPECT_TRUE(response.errorMessage);
    ++answers;
  });
  server->browse({{base::Uuid::random()}, std::nullopt}, [&](protocol::CompanionFileListing listing) {
    EXPECT_TRUE(rig.main.isCurrent());
    EXPECT_FALSE(listing.errorMessage);
    ++answers;
  });
  // Both calls have returned and only queued their work. A callback run inside handle or browse
  // would already have raised the count.
  EXPECT_EQ(answers, 0);
  EXPECT_FALSE(std::filesystem::exists(temp.path() / "Tandrel Transfers")) << "nothing is touched before the queue runs";
  scheduler.runUntilIdle();
  EXPECT_EQ(answers, 2);
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "Tandrel Transfers" / "Incoming"));
  EXPECT_TRUE(std::filesystem::is_directory(temp.path() / "Tandrel Transfers" / "Shared"));
}

TEST(CompanionFileServerTest, ACommandsRecordGoesBackToThePoolOnceHandled) {
  ServerOnManualQueues rig;
  auto& [temp, scheduler, queue, main, server] = rig;
  // A chunk's record is megabytes; this one is refused, and still reused.
  base::Bytes record(2 * base::LargeBufferPool::kMinimumCapacity, '{');
  // The address is noted before the record is moved into the command, so that the same allocation
  // can be recognised in the pool at the end.
  const auto* memory = record.data();
  // The pool is shared by the whole process. Buffers left by earlier tests would spoil the count
  // of exactly one below.
  base::LargeBufferPool::shared().clear();
  protocol::CompanionFileCommand command{{base::Uuid::random()}, protocol::CompanionFileOperation::sendChunk,
                                         std::move(record)};
  int answers = 0;
  server->handle("AA", std::move(command), [&](protocol::CompanionFileResponse response) {
    EXPECT_TRUE(response.errorMessage);
    ++answers;
  });
  scheduler.runUntilIdle();
  EXPECT_EQ(answers, 1);
  ASSERT_EQ(base::LargeBufferPool::shared().retainedBufferCount(), 1u);
  EXPECT_EQ(base::LargeBufferPool::shared().take(base::LargeBufferPool::kMinimumCapacity).data(), memory);
}

TEST(CompanionFileServerTest, TheDefaultFolderIsInTheUsersDataFolder) {
  const char* savedData = std::getenv("XDG_DATA_HOME");
  // The value is copied because setenv may invalidate the pointer from getenv. After that,
  // savedData only tells an unset variable from an empty one.
  const std::string saved = savedData ? savedData : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(files::defaultTransfersFolder(), std::filesystem::path("/data/home/Tandrel Transfers"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  if (home) {
    // A relative XDG_DATA_HOME is ignored, and the folder falls back to .local/share below HOME.
    EXPECT_EQ(files::defaultTransfersFolder(), std::filesystem::path(home) / ".local/share/Tandrel Transfers");
  }
  // The environment belongs to the process, so later tests must find it as it was, including
  // unset.
  if (savedData) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
}

}  // namespace
}  // namespace tandrel::testing
