#include "platform/watchdog/watchdog_log.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/journal/journal_log_sink.h"
#include "support/test_environment.h"

namespace tandrel::platform::watchdog {
namespace {

// `app 2>log` opens the file without O_APPEND: the watchdog's lines and the
// app's share one offset, so none overwrites another, in one format. A
// child does the writing so that the test's own stderr stays as it is.
TEST(WatchdogLog, SharesStandardErrorsOffsetAndFormatWithTheAppsLines) {
  if (makeJournalLogSink()) GTEST_SKIP() << "a system journal takes the watchdog's lines here";
  testing::TempDir folder;
  const std::string file = (folder.path() / "app.log").string();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int log = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log < 0 || ::dup2(log, STDERR_FILENO) < 0) ::_exit(1);
    const base::Logger app("lifecycle");
    app.notice("Started.");
    {
      WatchdogLog watchdog;
      watchdog.write(base::LogLevel::error, "The main thread did not answer for 10 s.");
      app.notice("Still here.");
      watchdog.write(base::LogLevel::notice, "Relaunching.");
    }
    app.notice("Stopped.");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(testing::readFile(file),
            "[notice] lifecycle: Started.\n"
            "[error] watchdog: The main thread did not answer for 10 s.\n"
            "[notice] lifecycle: Still here.\n"
            "[notice] watchdog: Relaunching.\n"
            "[notice] lifecycle: Stopped.\n");
}

}  // namespace
}  // namespace tandrel::platform::watchdog
